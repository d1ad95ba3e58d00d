/*
 * Decides when two device records mean the same terminal, merges such records, and tracks how
 * recently a terminal was in contact. dedupeDevices reduces each record to normalised keys,
 * compares it with those already kept and folds a duplicate in through mergeDevice. The presence
 * helpers serve two ends: they choose which record leads a merge, and presentAgents uses them to
 * select the agents seen lately. The functions work on the records passed in and hold no state or
 * lock of their own.
 */
#include "cmd/connector/terminals/device_record.h"

#include <algorithm>
#include <chrono>

#include "internal/clock/stored_time.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return text::toLower(a) == text::toLower(b);
}

bool isAnonymous(const DeviceRecord& record) {
  return text::isBlank(record.device_id) && text::isBlank(record.hardware_id) &&
         text::isBlank(record.name);
}

bool hasVNCReport(const DeviceRecord& record) {
  return record.vnc_active || !text::isBlank(record.vnc_status) || record.vnc_service_running ||
         record.vnc_port_open;
}

void fillBlank(std::string& primary, const std::string& secondary) {
  if (text::isBlank(primary)) primary = secondary;
}

// What the duplicate check compares of one record, trimmed and lower-cased once: the check runs
// over every pair of a list that may hold hundreds of MK500 records.
struct TerminalKeys {
  std::string deviceID;
  std::string hardwareID;
  std::string name;
  bool hasToken = false;
  bool hasIP = false;
  bool anonymous = false;
  bool agent = false;
};

TerminalKeys keysOf(const DeviceRecord& record) {
  return {.deviceID = text::toLower(text::trim(record.device_id)),
          .hardwareID = text::toLower(text::trim(record.hardware_id)),
          .name = text::toLower(text::trim(record.name)),
          .hasToken = !text::isBlank(record.token),
          .hasIP = !text::isBlank(record.ip),
          .anonymous = isAnonymous(record),
          .agent = isAgentDevice(record)};
}

// A kept record and its keys.
struct Kept {
  DeviceRecord record;
  TerminalKeys keys;
};

// Tests run from strong evidence to weak: token, device id, hardware id, then address. The
// hasToken and empty checks stop two records from matching merely because both lack the value.
bool sameTerminal(const Kept& kept, const DeviceRecord& r, const TerminalKeys& keys) {
  if (keys.hasToken && r.token == kept.record.token) return true;
  if (deviceid::idsMatch(keys.deviceID, kept.keys.deviceID)) return true;
  if (!keys.hardwareID.empty() && keys.hardwareID == kept.keys.hardwareID) return true;
  // A shared address is not enough by itself. It joins a record without ids or name to one that
  // has some; otherwise the names must be equal and at least one side must be an agent.
  if (!keys.hasIP || r.ip != kept.record.ip) return false;
  if (keys.anonymous != kept.keys.anonymous) return true;
  return keys.name == kept.keys.name && (keys.agent || kept.keys.agent);
}

}  // namespace

DeviceRecord decodeDeviceRecord(const json::Value& value) {
  return decodeLeniently<DeviceRecord>(value);
}

// Blank ids are refused first, so a record without an id is not matched by a request without one.
bool deviceIDMatchesExactly(std::string_view stored, std::string_view given) {
  if (text::isBlank(stored) || text::isBlank(given)) return false;
  return deviceid::idsMatch(stored, given);
}

bool hardwareIDMatches(std::string_view a, std::string_view b) {
  const std::string_view left = text::trim(a);
  return !left.empty() && equalFold(left, text::trim(b));
}

// Either identifier is enough, and the first hit in list order wins. The result is list.end() when
// nothing matches, so check it before use.
std::vector<DeviceRecord>::iterator findAnnouncedDevice(std::vector<DeviceRecord>& list,
                                                        std::string_view deviceID,
                                                        std::string_view hardwareID) {
  return std::find_if(list.begin(), list.end(), [&](const DeviceRecord& record) {
    return deviceIDMatches(record.device_id, deviceID) ||
           hardwareIDMatches(hardwareID, record.hardware_id);
  });
}

// One sign suffices, be it a version, a contact time, the type or the id prefix, so a record that
// has only part of its agent data still counts.
bool isAgentDevice(const DeviceRecord& record) {
  return !text::isBlank(record.agent_version) || record.agent_seen_at > 0 ||
         record.transport_seen_at > 0 ||
         text::toLower(text::trim(record.device_type)) == "android_agent" ||
         text::toLower(text::trim(record.device_id)).starts_with("cc600-agent-");
}

// Leaves out transport_seen_at, which presentAgents adds for itself.
std::int64_t presenceOf(const DeviceRecord& record) {
  return std::max({record.last_seen_at, record.agent_seen_at, record.client_seen_at});
}

// Values below 1 mean no contact so far and start a streak at now. Contacts at 1000 and 1060 leave
// onlineSince alone; the next at 1200 comes 140 seconds later and moves it to 1200.
void applyPresence(std::int64_t& onlineSince, std::int64_t& lastSeen, std::int64_t now) {
  // A gap of more than 90 seconds ends the streak; so does a streak or contact dated ahead of
  // now beyond a small step of the clock, stored under a clock that ran ahead, whose gap cannot
  // be told.
  if (onlineSince < 1 || lastSeen < 1 || clock::aheadOfNow(onlineSince, now) ||
      clock::agePassed(lastSeen, now, std::chrono::seconds(91))) {
    onlineSince = now;
  }
  lastSeen = now;
}

void recordContact(DeviceRecord& record, std::int64_t now) {
  applyPresence(record.online_since_at, record.last_seen_at, now);
}

DeviceRecord mergeDevice(const DeviceRecord& kept, const DeviceRecord& newcomer) {
  // The record seen later leads, and a tie stays with the kept one. An agent newcomer also leads
  // over a kept non-agent, however old: kept seen at 500 and agent newcomer at 400 still puts the
  // newcomer first.
  const bool newcomerFirst =
      presenceOf(kept) < presenceOf(newcomer) || (!isAgentDevice(kept) && isAgentDevice(newcomer));
  DeviceRecord p = newcomerFirst ? newcomer : kept;
  const DeviceRecord& s = newcomerFirst ? kept : newcomer;

  fillBlank(p.token, s.token);
  fillBlank(p.hardware_id, s.hardware_id);
  // An id with the agent prefix replaces one without it, even when it comes from the record that
  // does not lead.
  if (text::isBlank(p.device_id) || (!text::toLower(p.device_id).starts_with("cc600-agent-") &&
                                     text::toLower(s.device_id).starts_with("cc600-agent-"))) {
    p.device_id = s.device_id;
  }
  // The name with the later edit wins, whichever record leads, and its time and dirty flag travel
  // with it so the three stay consistent. Only when the leader's edit is as new or newer is a
  // blank name filled in.
  if (p.name_updated_at_ms < s.name_updated_at_ms) {
    p.name = s.name;
    p.name_updated_at_ms = s.name_updated_at_ms;
    p.name_dirty = s.name_dirty;
  } else {
    fillBlank(p.name, s.name);
  }
  fillBlank(p.agent_boot_id, s.agent_boot_id);
  fillBlank(p.device_type, s.device_type);
  fillBlank(p.app_version, s.app_version);
  fillBlank(p.agent_version, s.agent_version);
  fillBlank(p.ip, s.ip);
  p.last_seen_at = std::max(p.last_seen_at, s.last_seen_at);
  p.agent_seen_at = std::max(p.agent_seen_at, s.agent_seen_at);
  p.client_seen_at = std::max(p.client_seen_at, s.client_seen_at);
  p.client_bootstrap_at = std::max(p.client_bootstrap_at, s.client_bootstrap_at);
  p.activated_at = std::max(p.activated_at, s.activated_at);
  p.established_at = std::max(p.established_at, s.established_at);
  // Keeps the earliest known start of the streak, where 0 means unknown: 900 and 700 give 700, 0
  // and 700 give 700, 900 and 0 give 900.
  if (p.online_since_at <= 0 || (s.online_since_at > 0 && s.online_since_at < p.online_since_at)) {
    p.online_since_at = s.online_since_at;
  }
  // The four fields are copied as a group, so that the status text and the flags come from the
  // same report.
  if (hasVNCReport(s)) {
    p.vnc_active = s.vnc_active;
    p.vnc_status = s.vnc_status;
    p.vnc_service_running = s.vnc_service_running;
    p.vnc_port_open = s.vnc_port_open;
  }
  return p;
}

std::vector<DeviceRecord> dedupeDevices(std::vector<DeviceRecord> list) {
  std::vector<Kept> kept;
  kept.reserve(list.size());
  for (DeviceRecord& r : list) {
    // With neither id nor token a record is dropped, even if it has a name or an address.
    if (text::isBlank(r.device_id) && text::isBlank(r.token)) continue;
    TerminalKeys keys = keysOf(r);
    auto absorber = std::find_if(kept.begin(), kept.end(),
                                 [&](const Kept& k) { return sameTerminal(k, r, keys); });
    if (absorber != kept.end()) {
      absorber->record = mergeDevice(absorber->record, r);
      // The merge may have brought in a token, id or name, so the keys are rebuilt; stale ones
      // would make later records miss this terminal.
      absorber->keys = keysOf(absorber->record);
    } else {
      kept.push_back({std::move(r), std::move(keys)});
    }
  }
  std::vector<DeviceRecord> result;
  result.reserve(kept.size());
  for (Kept& k : kept) result.push_back(std::move(k.record));
  return result;
}

std::vector<DeviceRecord> presentAgents(const std::vector<DeviceRecord>& list, std::int64_t now) {
  std::vector<DeviceRecord> present;
  for (const DeviceRecord& record : list) {
    if (!isAgentDevice(record)) continue;
    // Contact over the transport alone is enough to be present. The limit is inclusive: last
    // contact at 1000 is present at 1120 and gone at 1121, and a record with no contact time is
    // left out.
    const std::int64_t latest = std::max(presenceOf(record), record.transport_seen_at);
    if (latest > 0 && now - latest <= 120) present.push_back(record);
  }
  return present;
}

}  // namespace scanlume::terminals
