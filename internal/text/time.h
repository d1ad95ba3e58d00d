#pragma once

// RFC 3339 text for time points: whole seconds, or with the fraction of the second.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::text {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" (offset 0) or "2006-01-02T15:04:05+03:00"; whole seconds.
std::string formatRfc3339(TimePoint time, std::chrono::seconds utcOffset = {});

// As formatRfc3339 with the fraction of the second, trailing zeros dropped
// ("2006-01-02T15:04:05.5Z"); no fraction when it is zero.
std::string formatRfc3339Nano(TimePoint time, std::chrono::seconds utcOffset = {});

// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset and an optional fraction of up to nine digits.
Result<TimePoint> parseRfc3339(std::string_view text);

// The offset of the machine's local time zone from UTC at the given time.
std::chrono::seconds localUtcOffset(TimePoint time);

// "20060102_150405" in the machine's local time, for names of files kept by the time they were
// made: they sort by it.
std::string localFileStamp(TimePoint time);

// The Unix seconds a localFileStamp gives, 0 (the oldest) for text that is none. In the hour the
// clocks go back, whose local times come twice, one reading is taken.
std::int64_t localFileStampSeconds(std::string_view stamp);

}  // namespace scanlume::text
