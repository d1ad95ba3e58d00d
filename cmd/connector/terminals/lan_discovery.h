#pragma once

// LAN discovery: CC600 Agents from version code 3000 on announce themselves in UDP datagrams to
// port 8096. One task reads them; a valid announcement of a registered terminal makes the
// connector push its armed rebind envelope again, one of an unregistered terminal records a
// pending device. Nothing is ever sent back to the announcer.

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/connector/terminals/discovery_announce.h"
#include "cmd/connector/terminals/lan_rebind.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"

namespace scanlume::terminals {

inline constexpr std::string_view kLanDiscoveryProtocol = "scanlume-agent-lan-v1";
inline constexpr std::string_view kLanDiscoveryAck = "lan-discovery-v1";
inline constexpr std::int64_t kLanDiscoveryVersionCode = 3000;

// The protocol, version, time-window and replay test of announcements. Keys are
// "<device id>|<boot id>|<sender>"; an entry lives 180 seconds after its last acceptance.
class DiscoveryReplay {
 public:
  bool acceptDiscovery(std::string_view address, std::int64_t now,
                       const DiscoveryAnnounce& announce);

 private:
  struct Entry {
    std::int64_t Timestamp = 0;
    std::string Nonce;
    std::int64_t SeenAt = 0;
  };
  sync::Mutex discoveryReplayMu_;
  std::map<std::string, Entry, std::less<>> discoveryReplay_ GUARDED_BY(discoveryReplayMu_);
};

// Whether a registered record names the terminal (device id by the "-" rule, or hardware id).
bool isKnownDevice(DeviceRegistry& registry, std::string_view deviceID,
                   std::string_view hardwareID);

struct LanDiscoveryOptions {
  // The listener: IPv4 only.
  std::string address = "0.0.0.0";
  std::uint16_t port = 8096;
  RebindOptions rebind;
};

// What became of one datagram.
enum class DiscoveryOutcome { dropped, recordedPending, resentRebind };

class LanDiscovery {
 public:
  // The registry's clock gives "now".
  LanDiscovery(DeviceRegistry& devices, PendingDevices& pending, LanDiscoveryOptions options = {});
  // Stops the task.
  ~LanDiscovery();
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;

  // Opens the socket and starts the task that reads it (runLANDiscovery). A socket that cannot
  // be opened is logged and ends discovery for the life of the process.
  Result<void> start();
  // The port the socket is bound to, once started.
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The pipeline of one datagram from `sender` (address text), as the task runs it.
  DiscoveryOutcome handleDatagram(std::string_view sender, std::string_view bytes);

 private:
  void run(std::stop_token stop);

  DeviceRegistry& devices_;
  PendingDevices& pending_;
  LanDiscoveryOptions options_;
  DiscoveryReplay replay_;
  sys::Fd socket_;
  sys::Fd wake_;  // an eventfd that ends the wait for the next datagram
  std::uint16_t port_ = 0;
  std::jthread task_;
};

}  // namespace scanlume::terminals
