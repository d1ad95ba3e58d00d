#pragma once

// Unregistered CC600 agents that announced themselves, kept in pending-devices.json until the
// administrator claims one. An entry authorises nothing: it only remembers what an agent said
// about itself, from which address, and which key it proved.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/connector/terminals/discovery_announce.h"
#include "cmd/connector/terminals/provisioning.h"
#include "cmd/connector/terminals/side_file.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"

namespace scanlume::terminals {

struct PendingDevice {
  std::string device_id;
  std::string hardware_id;
  std::string name;
  std::string device_type;
  std::string app_version;
  std::string agent_version;
  std::int64_t agent_version_code = 0;
  std::string boot_id;
  std::string ip;
  bool token_set = false;
  bool code_set = false;
  std::string auth_state;
  std::string last_error;
  std::string provisioning_public_key;
  std::string provisioning_fingerprint;
  std::int64_t provisioning_proof_at = 0;
  std::int64_t first_seen_at = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t probe_count = 0;
  std::string discovery_source;

  static constexpr auto jsonFields() {
    using P = PendingDevice;
    constexpr unsigned omit = json::kOmitEmpty;
    return json::fields(
        json::field("device_id", &P::device_id), json::field("hardware_id", &P::hardware_id, omit),
        json::field("name", &P::name), json::field("device_type", &P::device_type),
        json::field("app_version", &P::app_version),
        json::field("agent_version", &P::agent_version),
        json::field("agent_version_code", &P::agent_version_code),
        json::field("boot_id", &P::boot_id), json::field("ip", &P::ip),
        json::field("token_set", &P::token_set), json::field("code_set", &P::code_set),
        json::field("auth_state", &P::auth_state), json::field("last_error", &P::last_error),
        json::field("provisioning_public_key", &P::provisioning_public_key, omit),
        json::field("provisioning_fingerprint", &P::provisioning_fingerprint, omit),
        json::field("provisioning_proof_at", &P::provisioning_proof_at, omit),
        json::field("first_seen_at", &P::first_seen_at),
        json::field("last_seen_at", &P::last_seen_at), json::field("probe_count", &P::probe_count),
        json::field("discovery_source", &P::discovery_source, omit));
  }
};

inline constexpr std::string_view kPendingNotConfirmed =
    "pending_device_not_found_or_not_confirmed";
inline constexpr std::string_view kPendingIdentityConflict = "pending_device_identity_conflict";
// Version code from which agents may be recorded at all.
inline constexpr std::int64_t kPendingVersionCode = 2800;

struct NormalizedAnnouncement {
  DiscoveryAnnounce announce;  // every text field cleaned, the device type mapped
  bool eligible = false;       // a CC600 agent that may be recorded as pending
};

NormalizedAnnouncement normalizeAnnouncement(const DiscoveryAnnounce& announce);

// pending-devices.json of one data folder and its lock; one per file and process. Entries live
// 180 seconds after they were last heard, at most 32 of them.
class PendingDevices {
 public:
  explicit PendingDevices(std::filesystem::path path);
  PendingDevices(const PendingDevices&) = delete;
  PendingDevices& operator=(const PendingDevices&) = delete;

  // Inserts or refreshes the entry of an eligible, cleaned announcement heard from `ip` at
  // `now` (Unix seconds); `source` is "udp" from LAN discovery, empty (so "http") from the
  // transport route. Gives the entry as stored.
  PendingDevice recordPendingProbe(std::string_view ip, std::int64_t now,
                                   const DiscoveryAnnounce& announce, std::string_view source = {});
  // The same for a caller that has verified the announcement's proof at `now` already.
  PendingDevice recordProvenProbe(std::string_view ip, std::int64_t now,
                                  const DiscoveryAnnounce& announce,
                                  const std::optional<ProvenKey>& proof,
                                  std::string_view source = {});
  // Entries heard at least twice, the last time at most 45 seconds ago, in file order; also
  // drops expired entries from the file.
  std::vector<PendingDevice> confirmedPendingDevices(std::int64_t now);
  // The one confirmed entry of that terminal id, or kPendingNotConfirmed or
  // kPendingIdentityConflict.
  Result<PendingDevice> findConfirmedPending(std::string_view deviceID, std::int64_t now);
  // Drops the entries that denote the same terminal as `entry` (id, address and boot).
  void removePendingDevice(const PendingDevice& entry, std::int64_t now);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  // The live entries; a file that is not a list of entries is kept as
  // pending-devices.json.damaged-<now> and reads as empty, one that cannot be read is logged,
  // reads as empty and is not replaced (SideFile).
  std::vector<PendingDevice> loadPendingDevices(std::int64_t now) REQUIRES(mutex_);
  void savePendingDevices(const std::vector<PendingDevice>& list) REQUIRES(mutex_);

  const std::filesystem::path path_;
  sync::Mutex mutex_;  // every load-modify-save of the file
  SideFile file_ GUARDED_BY(mutex_);
};

}  // namespace scanlume::terminals
