#pragma once

// One registered terminal as devices.json keeps it, and the rules that tell when two records
// denote one terminal, fold them into one, and say whether a terminal is present.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deviceid/device_id.h"
#include "internal/json/json.h"

namespace scanlume::terminals {

struct DeviceRecord {
  std::string token;
  std::string ip;
  std::string device_id;
  std::string hardware_id;
  std::string name;
  std::int64_t name_updated_at_ms = 0;
  bool name_dirty = false;
  std::string device_type;
  std::string app_version;
  std::string agent_version;
  std::string agent_boot_id;
  std::int64_t last_seen_at = 0;
  std::int64_t online_since_at = 0;
  bool vnc_active = false;
  std::string vnc_status;
  bool vnc_service_running = false;
  bool vnc_port_open = false;
  bool vnc_requested = false;
  std::int64_t client_bootstrap_at = 0;
  std::int64_t agent_seen_at = 0;
  std::int64_t client_seen_at = 0;
  std::int64_t transport_seen_at = 0;
  std::int64_t transport_online_since_at = 0;
  std::int64_t agent_version_code = 0;
  bool agent_token_set = false;
  bool agent_code_set = false;
  std::string agent_auth_state;
  std::string agent_last_error;
  std::string network_auth_code_mac;
  std::int64_t network_auth_code_until = 0;
  std::string provisioning_observed_public_key;
  std::string provisioning_observed_fingerprint;
  std::int64_t provisioning_observed_at = 0;
  std::string provisioning_trusted_fingerprint;
  std::string provisioning_envelope_id;
  std::string provisioning_encrypted_key;
  std::string provisioning_nonce;
  std::string provisioning_ciphertext;
  std::int64_t provisioning_expires_at = 0;
  // When the manager last registered the terminal it prepared or deployed (the loopback
  // activation). Only the manager sets it, so it tells such a terminal from one that merely
  // sent requests: the MK500 records that a flood of made-up ids leaves must give way, a
  // deployed terminal's never.
  std::int64_t activated_at = 0;
  // When an MK500 was first seen at work: checking prices for minutes without a break of more
  // than 90 seconds. Its streak (online_since_at) starts again after every pause, so the record
  // keeps this to stay known as a working terminal, not a flood's.
  std::int64_t established_at = 0;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;

  static constexpr auto jsonFields() {
    using D = DeviceRecord;
    constexpr unsigned omit = json::kOmitEmpty;
    return json::fields(
        json::field("token", &D::token), json::field("ip", &D::ip),
        json::field("device_id", &D::device_id), json::field("hardware_id", &D::hardware_id, omit),
        json::field("name", &D::name),
        json::field("name_updated_at_ms", &D::name_updated_at_ms, omit),
        json::field("name_dirty", &D::name_dirty, omit),
        json::field("device_type", &D::device_type), json::field("app_version", &D::app_version),
        json::field("agent_version", &D::agent_version),
        json::field("agent_boot_id", &D::agent_boot_id, omit),
        json::field("last_seen_at", &D::last_seen_at),
        json::field("online_since_at", &D::online_since_at),
        json::field("vnc_active", &D::vnc_active), json::field("vnc_status", &D::vnc_status),
        json::field("vnc_service_running", &D::vnc_service_running),
        json::field("vnc_port_open", &D::vnc_port_open),
        json::field("vnc_requested", &D::vnc_requested),
        json::field("client_bootstrap_at", &D::client_bootstrap_at),
        json::field("agent_seen_at", &D::agent_seen_at),
        json::field("client_seen_at", &D::client_seen_at),
        json::field("transport_seen_at", &D::transport_seen_at, omit),
        json::field("transport_online_since_at", &D::transport_online_since_at, omit),
        json::field("agent_version_code", &D::agent_version_code, omit),
        json::field("agent_token_set", &D::agent_token_set, omit),
        json::field("agent_code_set", &D::agent_code_set, omit),
        json::field("agent_auth_state", &D::agent_auth_state, omit),
        json::field("agent_last_error", &D::agent_last_error, omit),
        json::field("network_auth_code_mac", &D::network_auth_code_mac, omit),
        json::field("network_auth_code_until", &D::network_auth_code_until, omit),
        json::field("provisioning_observed_public_key", &D::provisioning_observed_public_key, omit),
        json::field("provisioning_observed_fingerprint", &D::provisioning_observed_fingerprint,
                    omit),
        json::field("provisioning_observed_at", &D::provisioning_observed_at, omit),
        json::field("provisioning_trusted_fingerprint", &D::provisioning_trusted_fingerprint, omit),
        json::field("provisioning_envelope_id", &D::provisioning_envelope_id, omit),
        json::field("provisioning_encrypted_key", &D::provisioning_encrypted_key, omit),
        json::field("provisioning_nonce", &D::provisioning_nonce, omit),
        json::field("provisioning_ciphertext", &D::provisioning_ciphertext, omit),
        json::field("provisioning_expires_at", &D::provisioning_expires_at, omit),
        json::field("activated_at", &D::activated_at, omit),
        json::field("established_at", &D::established_at, omit));
  }
};

// The content of devices.json.
struct DeviceList {
  std::vector<DeviceRecord> devices;

  static constexpr auto jsonFields() {
    return json::fields(json::field("devices", &DeviceList::devices));
  }
};

// Reads one record of a file the connector keeps: a member of the wrong kind leaves its field
// empty instead of losing the whole record.
template <class T>
T decodeLeniently(const json::Value& value) {
  T record;
  if (!value.isObject()) return record;
  for (const json::Member& member : value.asObject()) {
    (void)json::decodeInto(json::Value(json::Object{member}), record);
  }
  return record;
}

// Reads one record the way the registry file is read (decodeLeniently).
DeviceRecord decodeDeviceRecord(const json::Value& value);

// Two terminal ids denote one terminal: trimmed and lower-cased they are equal, or one ends
// with "-" followed by the other. A blank id matches nothing.
using deviceid::deviceIDMatches;

// The same test without trimming or case folding, for the activation's own record match, the
// bootstrap exchange and the remote-screen switch. An empty id still matches nothing.
bool deviceIDMatchesExactly(std::string_view stored, std::string_view given);

// Two hardware ids name one terminal: trimmed, not blank and equal ignoring letter case.
bool hardwareIDMatches(std::string_view a, std::string_view b);

// The first record an agent's announcement names: by deviceIDMatches on the device id, or by
// hardwareIDMatches on the hardware id. End when none.
std::vector<DeviceRecord>::iterator findAnnouncedDevice(std::vector<DeviceRecord>& list,
                                                        std::string_view deviceID,
                                                        std::string_view hardwareID);

// A CC600 Agent's record (version, agent or transport contact, type or id tells it).
bool isAgentDevice(const DeviceRecord& record);

// The latest of last_seen_at, agent_seen_at and client_seen_at.
std::int64_t presenceOf(const DeviceRecord& record);

// A contact at `now` (Unix seconds): a gap of more than 90 seconds, no earlier contact, or a
// streak or contact dated ahead of now starts a new streak at `now`; then the contact is
// recorded.
void applyPresence(std::int64_t& onlineSince, std::int64_t& lastSeen, std::int64_t now);
// The presence rule on online_since_at and last_seen_at.
void recordContact(DeviceRecord& record, std::int64_t now);

// One record from two records of the same terminal; the one with the later presence (an Agent
// record on a tie or over a non-agent kept record) provides the keys, the other fills gaps.
DeviceRecord mergeDevice(const DeviceRecord& kept, const DeviceRecord& newcomer);

// Folds records of one terminal (same token, id, hardware id, or address under the name rule)
// into one, in a single pass in list order; drops records with neither id nor token.
std::vector<DeviceRecord> dedupeDevices(std::vector<DeviceRecord> list);

// Agent records whose latest contact of any kind is at most 120 seconds old at `now`.
std::vector<DeviceRecord> presentAgents(const std::vector<DeviceRecord>& list, std::int64_t now);

}  // namespace scanlume::terminals
