#pragma once

// Wall-clock time as Unix counts (seconds, milliseconds, nanoseconds since 1970), the form
// records, file names and job ids keep it in.

#include <chrono>
#include <cstdint>

#include "internal/clock/clock.h"

namespace scanlume::clock {

// Whole seconds, rounded down.
inline std::int64_t unixSeconds(SystemTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}
inline std::int64_t unixSeconds(const Clock& clock) {
  return unixSeconds(clock.now());
}

inline std::int64_t unixMillis(const Clock& clock) {
  return std::chrono::floor<std::chrono::milliseconds>(clock.now()).time_since_epoch().count();
}

inline std::int64_t unixNanos(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
inline std::int64_t unixNanos(const Clock& clock) {
  return unixNanos(clock.now());
}

}  // namespace scanlume::clock
