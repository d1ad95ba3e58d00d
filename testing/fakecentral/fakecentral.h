#pragma once

// The central service's remote-screen side, for tests: it accepts the relay's WebSocket
// connections (ws, or wss with a certificate of the test CA) on a loopback port, the control
// connection at the control path and viewer sessions under /ws/vnc/relay/session/<id>, and
// lets the test speak on each of them as the central service and its remote viewer would:
// open commands and pings on the control connection, screen bytes on a session.
//
//   auto central = fakecentral::Service::start().value();
//   auto control = central->waitControl(0);
//   control->sendText(R"({"type":"open","session_id":"s1","device_ip":"10.0.0.5","port":5900})");
//   auto viewer = central->waitSession("s1");
//   EXPECT_EQ(viewer->receive(12), "RFB 003.008\n");
//
// Waits take a limit in real time only so that a broken relay fails a test instead of hanging
// it; they return as soon as what they wait for has happened.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "testing/support/eventually.h"

namespace scanlume::fakecentral {

using std::chrono::milliseconds;
inline constexpr milliseconds kWait = testsupport::kPatience;

inline constexpr std::string_view kControlPath = "/ws/vnc/relay/control";
inline constexpr std::string_view kSessionPrefix = "/ws/vnc/relay/session/";

struct Options {
  std::string host = "127.0.0.1";
  // TLS with this certificate chain and key when both are set; url() is then https://.
  std::string certFile;
  std::string keyFile;
  std::string controlPath = std::string(kControlPath);
  std::size_t ioThreads = 1;
};

// The upgrade request of one connection, as received.
struct Upgrade {
  std::string target;                        // the request target as sent
  std::string path;                          // percent-decoded
  std::string rawQuery;                      // as sent
  std::map<std::string, std::string> query;  // decoded
  std::string host;
  std::string userAgent;
};

struct Message {
  bool text = false;
  std::string data;
};

// One accepted WebSocket as the central service sees it. Sends are queued and go out in order.
class Peer {
 public:
  struct State;
  using Send = std::function<void(int opcode, std::string data)>;
  Peer(Upgrade upgrade, std::shared_ptr<State> state, Send send);

  [[nodiscard]] const Upgrade& upgrade() const { return upgrade_; }

  void sendText(std::string text);
  void sendBinary(std::string bytes);
  void sendPing(std::string payload);
  // One final frame with this opcode, whatever the protocol says of it: a control frame over
  // 125 bytes, a continuation with nothing before it. What a faulty central service may send.
  void sendFrame(int opcode, std::string payload);
  // A close frame (normal closure); the relay's next read ends.
  void close();

  // The next text or binary message; nullopt when none came in time or the connection ended.
  std::optional<Message> next(milliseconds wait = kWait);
  // Binary payloads joined until `size` bytes have come; fewer when time ran out or the
  // connection ended.
  std::string receive(std::size_t size, milliseconds wait = kWait);
  // The payloads of the pong frames received so far, waiting until there are `count`.
  std::vector<std::string> pongs(std::size_t count, milliseconds wait = kWait);
  // True once the connection has ended (closed by either side or broken).
  bool waitClosed(milliseconds wait = kWait);
  // From now on every message goes to `receiver` on a service thread instead of the queue.
  void onMessage(std::function<void(const Message&)> receiver);
  // From now on every pong's payload goes to `receiver` on a service thread instead of being
  // kept for pongs().
  void onPong(std::function<void(std::string_view)> receiver);

 private:
  Upgrade upgrade_;
  std::shared_ptr<State> state_;
  Send send_;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> start(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:41234", or https:// with TLS: what the connector gives as central_url.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::uint16_t port() const;

  // The index-th control connection (0 the first), once it is open.
  std::shared_ptr<Peer> waitControl(std::size_t index, milliseconds wait = kWait);
  [[nodiscard]] std::size_t controlCount() const;
  // The index-th session connection for the session id, once it is open.
  std::shared_ptr<Peer> waitSession(const std::string& id, std::size_t index = 0,
                                    milliseconds wait = kWait);
  [[nodiscard]] std::size_t sessionCount(const std::string& id) const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::fakecentral
