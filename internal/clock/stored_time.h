#pragma once

// Times the system stores and later compares with the wall clock. The wall clock jumps: a dead
// CMOS battery boots the machine in the past, the time service or a person puts it right later.
// A stored time that lies ahead of now was written under a wrong clock and cannot be trusted, so
// every comparison with one goes through these rules instead of assuming time only moves on:
// - whatever waits for a stored time's age counts that age as passed;
// - a deadline further ahead than its own span counts as passed;
// - a local change stamped after a stored stamp still wins;
// - of things named by the time they were made, the newest real ones are kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"

namespace scanlume::clock {

// The rules on Unix seconds, the form records keep their times in, written so that no stored
// value, however damaged, overflows.

// Whether `age` has passed since `stored`: true once now - stored >= age, and true for a stored
// time ahead of now.
inline bool agePassed(std::int64_t stored, std::int64_t now, std::chrono::seconds age) {
  return stored > now || stored <= now - age.count();
}
// Whether `stored` lies within `window` before now: a stored time ahead of now is not recent.
inline bool isRecent(std::int64_t stored, std::int64_t now, std::chrono::seconds window) {
  return !agePassed(stored, now, window);
}

// Whether `deadline` lies further ahead of now than `span`, the longest it is ever set ahead:
// then it was set under a wrong clock.
inline bool beyondSpan(std::int64_t deadline, std::int64_t now, std::chrono::seconds span) {
  return deadline > now + span.count();
}
// Whether `deadline` has come (deadline <= now), or lies beyond its span.
inline bool deadlinePassed(std::int64_t deadline, std::int64_t now, std::chrono::seconds span) {
  return deadline <= now || beyondSpan(deadline, now, span);
}
// The same for a time up to which something stays valid, its own last second included
// (valid while until >= now).
inline bool validityEnded(std::int64_t until, std::int64_t now, std::chrono::seconds span) {
  return until < now || beyondSpan(until, now, span);
}

// The stamp, in Unix milliseconds, of a local change that must win over `stored`: now, or 1 ms
// after the stored stamp when that lies ahead of now.
inline std::int64_t stampAfterUnixMillis(std::int64_t stored, std::int64_t now) {
  return stored < now ? now : stored + (stored < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
}

// Of `names`, which go so that at most `keep` remain, for things whose names sort by the time
// they were made and of which `justMade` is the one made now. Names later than it were made under
// a clock that ran ahead: they go first, the lowest first; then the lowest of the rest. The one
// just made never goes.
std::vector<std::string> namesToDrop(std::vector<std::string> names, std::string_view justMade,
                                     std::size_t keep);

}  // namespace scanlume::clock
