/*
 * Turns the terminal lists of two sources into one list with a computed online state.
 * deviceRecords copies the objects out of a reply, mergeLocalAndCentral joins two such lists and
 * stamps every record with its presence and an internal mark for its origin, and dedupeRecords
 * folds the records of one terminal together through mergeRecords, which reads that mark, before
 * it strips the marks. Nothing is remembered between calls, and the current time comes in as an
 * argument.
 */
#include "manager/tooling/fleet/records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "internal/clock/stored_time.h"
#include "internal/deviceid/device_id.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/versions/versions.h"

namespace scanlume::manager {

namespace {

// An absent key prints as this text, so two records that both lack a key would compare equal if
// the matching rules did not test for it.
constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kLocalMark = "_local_authoritative";
constexpr std::string_view kHoldMark = "_autonomous_hold_online";

std::string trimmedText(const DeviceRecord& record, std::string_view key) {
  return std::string(text::trim(recordText(record, key)));
}

std::string lowerText(const DeviceRecord& record, std::string_view key) {
  return text::toLower(trimmedText(record, key));
}

// The value's trimmed text is empty or its text reads "<nil>".
bool blank(const DeviceRecord& record, std::string_view key) {
  return trimmedText(record, key).empty() || recordText(record, key) == kNil;
}

json::Value valueOrNull(const DeviceRecord& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value ? *value : json::Value();
}

// "online" and "age_sec" from the latest presence; with none, `fallback` decides.
void setOnline(DeviceRecord& record, std::int64_t now, std::int64_t lastSeen, bool fallback,
               bool hold) {
  // No presence was found. An age_sec that came with the record would then measure nothing, so it
  // is removed.
  if (lastSeen < 1) {
    record.set("online", fallback);
    record.erase("age_sec");
    return;
  }
  // A presence ahead of now shows age 0 instead of a negative age, while isRecent gets the raw
  // times: one 300 seconds ahead has age 0 and is still offline unless held.
  const std::int64_t age = std::max<std::int64_t>(0, now - lastSeen);
  record.set("online",
             hold || clock::isRecent(lastSeen, now, std::chrono::seconds(kOnlineThreshold)));
  record.set("age_sec", age);
}

bool blankID(std::string_view id) {
  return text::trim(id).empty() || id == kNil;
}

}  // namespace

bool isAgentRecord(const DeviceRecord& record) {
  // One sign is enough. The id is trimmed and lowered first, so " Agent-7" passes the prefix test,
  // which looks only at the start of the id, unlike the two searches before it.
  const std::string id = lowerText(record, "device_id");
  return !blank(record, "agent_version") || id.find("scanlume.agent") != std::string::npos ||
         id.find("cc600-agent-") != std::string::npos || id.starts_with("agent-") ||
         lowerText(record, "device_type") == "android_agent";
}

bool isMk500Record(const DeviceRecord& record) {
  const std::string type = lowerText(record, "device_type");
  return type == "wince" || type == "mk500" ||
         lowerText(record, "device_id").find("mk500") != std::string::npos;
}

std::int64_t lastSeenAt(const DeviceRecord& record) {
  static constexpr std::array<std::string_view, 5> kPresence = {
      "last_seen_at", "last_seen", "agent_seen_at", "client_seen_at", "transport_seen_at"};
  std::int64_t latest = 0;
  for (std::string_view key : kPresence) latest = std::max(latest, recordNumber(record, key));
  // The unit is decided after the maximum is taken, so milliseconds outrank seconds: of
  // 1767225590999 and 1767225599 the first wins and gives 1767225590.
  constexpr std::int64_t kMillisecondsFrom = 100000000000;
  return latest > kMillisecondsFrom ? latest / 1000 : latest;
}

std::int64_t onlineAge(const DeviceRecord& record, std::int64_t now, std::int64_t lastSeen) {
  // A start in milliseconds, such as 1767225000000, lies ahead of now, so it is passed over
  // without conversion and the next key is tried.
  for (std::string_view key : {"transport_online_since_at", "online_since_at"}) {
    const std::int64_t since = recordNumber(record, key);
    if (since > 0 && since <= now) return now - since;
  }
  // An absent key would read as 0 and end the search here, so the fallback to the last presence
  // depends on this test.
  if (record.contains("online_age_sec")) {
    const std::int64_t age = recordNumber(record, "online_age_sec");
    if (age >= 0) return age;
  }
  if (lastSeen > 0) return std::max<std::int64_t>(0, now - lastSeen);
  return 0;
}

bool deviceIDMatches(std::string_view a, std::string_view b) {
  if (blankID(a) || blankID(b)) return false;
  return deviceid::deviceIDMatches(a, b);
}

bool sameHardwareID(const DeviceRecord& a, const DeviceRecord& b) {
  const std::string left = lowerText(a, "hardware_id");
  // Testing one side is enough, since the other must equal it.
  return !left.empty() && left != kNil && left == lowerText(b, "hardware_id");
}

bool sameDeviceRecord(const DeviceRecord& a, const DeviceRecord& b) {
  if (deviceIDMatches(recordText(a, "device_id"), recordText(b, "device_id"))) return true;
  if (sameHardwareID(a, b)) return true;
  const std::string ip = trimmedText(a, "ip");
  return !ip.empty() && ip != kNil && ip == trimmedText(b, "ip") &&
         (blankID(trimmedText(a, "device_id")) || blankID(trimmedText(b, "device_id")));
}

std::vector<DeviceRecord> mergeLocalAndCentral(const std::vector<DeviceRecord>& local,
                                               const std::vector<DeviceRecord>& central,
                                               std::int64_t now) {
  std::vector<DeviceRecord> merged;
  // Marks by position the central records a local one has taken. Each local record takes only its
  // first match; a further central record of the same terminal is appended below and left to
  // dedupeRecords.
  std::vector<bool> matched(central.size(), false);
  for (DeviceRecord record : local) {
    const std::int64_t seen = lastSeenAt(record);
    record.set("last_seen_at", seen);
    // The online state is settled before central values are copied in, so a newer central
    // client_seen_at raises that field without putting the terminal online here.
    setOnline(record, now, seen, false, false);
    record.set("online_age_sec", onlineAge(record, now, seen));
    record.set(std::string(kLocalMark), true);
    record.set("online_source", "local_connector");
    const auto found = std::find_if(central.begin(), central.end(), [&](const DeviceRecord& c) {
      return sameDeviceRecord(c, record);
    });
    if (found != central.end()) {
      matched[static_cast<std::size_t>(found - central.begin())] = true;
      const DeviceRecord& c = *found;
      if (!blank(c, "name")) record.set("name", *c.find("name"));
      for (std::string_view key : {"device_type", "app_version", "agent_version", "hardware_id"}) {
        if (blank(record, key) && !blank(c, key)) record.set(std::string(key), *c.find(key));
      }
      for (std::string_view key : {"client_bootstrap_at", "client_seen_at"}) {
        // When neither side has the key, this writes 0.
        record.set(std::string(key), std::max(recordNumber(record, key), recordNumber(c, key)));
      }
      if (blank(record, "ip")) record.set("ip", valueOrNull(c, "ip"));
    }
    merged.push_back(std::move(record));
  }
  for (std::size_t i = 0; i < central.size(); ++i) {
    if (matched[i]) continue;
    DeviceRecord record = central[i];
    const std::int64_t seen = lastSeenAt(record);
    record.set("last_seen_at", seen);
    const bool hold = recordFlag(record, kHoldMark);
    // Without a presence the record's own flag stands; a held record is online however old its
    // presence is.
    setOnline(record, now, seen, hold || recordFlag(record, "online"), hold);
    record.set("online_age_sec", onlineAge(record, now, seen));
    record.set(std::string(kLocalMark), false);
    record.set("online_source", hold ? "last_known_server" : "central_server");
    merged.push_back(std::move(record));
  }
  return merged;
}

DeviceRecord mergeRecords(const DeviceRecord& a, const DeviceRecord& b, std::int64_t now) {
  const bool la = recordFlag(a, kLocalMark);
  const bool lb = recordFlag(b, kLocalMark);
  const std::int64_t seenA = lastSeenAt(a);
  const std::int64_t seenB = lastSeenAt(b);
  // A lone local record leads even with an older presence. Otherwise the later presence leads, and
  // a tie keeps `a`.
  const bool primaryB = la != lb ? lb : seenB > seenA;
  const DeviceRecord& primary = primaryB ? b : a;
  const DeviceRecord& secondary = primaryB ? a : b;

  DeviceRecord merged = primary;
  const std::int64_t seen = std::max(seenA, seenB);
  merged.set("last_seen_at", seen);
  for (std::string_view key :
       {"agent_seen_at", "client_seen_at", "transport_seen_at", "client_bootstrap_at"}) {
    merged.set(std::string(key), std::max(recordNumber(a, key), recordNumber(b, key)));
  }
  // The two flags count only when neither record has a presence. No hold is passed, so the joined
  // presence decides for a held record too.
  setOnline(merged, now, seen, recordFlag(a, "online") || recordFlag(b, "online"), false);
  merged.set("online_age_sec", std::max(onlineAge(a, now, seenA), onlineAge(b, now, seenB)));
  merged.set(std::string(kLocalMark), la || lb);

  // The central service names a terminal unless only the first record is the connector's.
  const DeviceRecord& named = la && lb ? secondary : (!la && lb ? a : b);
  if (!blank(named, "name")) merged.set("name", *named.find("name"));
  for (std::string_view key :
       {"ip", "agent_version", "app_version", "device_type", "hardware_id", "agent_boot_id"}) {
    if (blank(merged, key)) merged.set(std::string(key), valueOrNull(secondary, key));
  }
  return merged;
}

std::vector<DeviceRecord> dedupeRecords(const std::vector<DeviceRecord>& records,
                                        std::int64_t now) {
  std::vector<DeviceRecord> result;
  for (const DeviceRecord& record : records) {
    // The comparison runs against the merged state so far, so a hardware_id gained in one merge
    // can match a later record.
    const auto kept = std::find_if(result.begin(), result.end(), [&](const DeviceRecord& r) {
      return sameDeviceRecord(r, record);
    });
    if (kept != result.end())
      *kept = mergeRecords(*kept, record, now);
    else
      result.push_back(record);
  }
  // The marks go only after the last merge, because mergeRecords chooses the primary record and
  // the name by the local mark.
  for (DeviceRecord& record : result) {
    record.erase(kLocalMark);
    record.erase(kHoldMark);
  }
  return result;
}

std::string recordText(const DeviceRecord& record, std::string_view key) {
  return json::defaultText(record.find(key), json::NumberForm::float64);
}

std::vector<DeviceRecord> deviceRecords(const json::Value& reply) {
  std::vector<DeviceRecord> records;
  const json::Value* devices = reply.find("devices");
  if (!devices || !devices->isArray()) return records;
  for (const json::Value& device : devices->asArray()) {
    if (device.isObject()) records.push_back(device.asObject());
  }
  return records;
}

// Has to run before mergeLocalAndCentral, which reads the mark and overwrites "online" from the
// presence.
void holdCachedMk500Online(std::vector<DeviceRecord>& records) {
  for (DeviceRecord& record : records) {
    if (isMk500Record(record) && recordFlag(record, "online")) {
      record.set(std::string(kHoldMark), true);
    }
  }
}

bool recordFlag(const DeviceRecord& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value && value->isBool() && value->asBool();
}

std::int64_t recordNumber(const DeviceRecord& record, std::string_view key) {
  const json::Value* value = record.find(key);
  const double number = std::trunc(toFloat(value ? *value : json::Value()));
  // Just under the 64-bit maximum of about 9.223e18, because casting a double outside the
  // integer's range is undefined.
  constexpr double kLimit = 9.2e18;
  // Infinity and NaN read as 0, which the presence rules take as no time at all.
  if (!std::isfinite(number)) return 0;
  return static_cast<std::int64_t>(std::clamp(number, -kLimit, kLimit));
}

}  // namespace scanlume::manager
