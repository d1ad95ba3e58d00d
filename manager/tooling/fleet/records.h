#pragma once

// The rules of the fleet view over device records: plain JSON objects as the connector and the
// central service send them, copied before they change, with every key these rules do not name
// passed through. A record's values are read as the page's JSON reader gives them: as text a
// value's plain printed form ("<nil>" for an absent key or null), as a number the number its
// text begins with, truncated, and as a flag only the JSON boolean true.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"

namespace scanlume::manager {

using DeviceRecord = json::Object;

// A terminal is online while its latest presence lies less than this many seconds back.
inline constexpr std::int64_t kOnlineThreshold = 90;

// An Android Agent terminal.
bool isAgentRecord(const DeviceRecord& record);
// A Windows CE (MK500) terminal.
bool isMk500Record(const DeviceRecord& record);

// The latest of the presence times, Unix seconds (a largest value above 100000000000 is taken
// as milliseconds); 0 when there is none.
std::int64_t lastSeenAt(const DeviceRecord& record);
// How long the terminal has been online, in seconds; 0 when nothing tells.
std::int64_t onlineAge(const DeviceRecord& record, std::int64_t now, std::int64_t lastSeen);

// The shared id rule, where an id that is blank or absent on either side never matches.
bool deviceIDMatches(std::string_view a, std::string_view b);
bool sameHardwareID(const DeviceRecord& a, const DeviceRecord& b);
// The same id, the same hardware id, or the same "ip" where one of the two has no id.
bool sameDeviceRecord(const DeviceRecord& a, const DeviceRecord& b);

// The connector's records first, each marked online by its own presence and filled from the
// first central record that denotes it; then the central records no local one matched. The
// result carries the internal marks that dedupeRecords removes.
std::vector<DeviceRecord> mergeLocalAndCentral(const std::vector<DeviceRecord>& local,
                                               const std::vector<DeviceRecord>& central,
                                               std::int64_t now);
// One record of two that denote one terminal; `a` is the one already in the list.
DeviceRecord mergeRecords(const DeviceRecord& a, const DeviceRecord& b, std::int64_t now);
// One record per terminal, at the place of its first record, without the internal marks.
std::vector<DeviceRecord> dedupeRecords(const std::vector<DeviceRecord>& records, std::int64_t now);

// A value as text: its plain printed form, "<nil>" for an absent key or null.
std::string recordText(const DeviceRecord& record, std::string_view key);
// A value as a whole number: a number, or text read from its start, truncated; 0 otherwise.
std::int64_t recordNumber(const DeviceRecord& record, std::string_view key);
// A value as a flag: only the JSON boolean true is set.
bool recordFlag(const DeviceRecord& record, std::string_view key);

// The objects of a reply's "devices" list, copied; anything else in the list is dropped.
std::vector<DeviceRecord> deviceRecords(const json::Value& reply);

// Marks the cached MK500 records that were online when the cache was written as held online.
void holdCachedMk500Online(std::vector<DeviceRecord>& records);

}  // namespace scanlume::manager
