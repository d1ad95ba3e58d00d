#pragma once

// Times the system stores and later compares with the wall clock. The wall clock jumps: a dead
// CMOS battery boots the machine in the past, the time service or a person puts it right later.
// A stored time that lies ahead of now was written under a wrong clock and cannot be trusted, so
// every comparison with one goes through these rules instead of assuming time only moves on:
// - a stored time ahead of now by less than kClockStepTolerance counts as now: the small steps
//   a time service or a hand makes are the most frequent, and nothing issued, stamped or marked
//   just before one is voided, reset or erased by it; the rules below are for times further
//   ahead;
// - whatever waits for a stored time's age counts that age as passed;
// - a deadline further ahead than its own span counts as passed;
// - where records compete for a place, a time ahead counts as the oldest, and one ahead by less
//   than the tolerance as now; of two that count as now, the later stamp is the fresher;
// - a stored time is judged as it stands, never rewritten when read: brought back to now, times
//   stamped before a step would all tie, and an end brought back would stay early once the
//   clock is right again (a life this process measures itself goes by the monotonic clock);
// - a local change stamped after a stored stamp still wins;
// - of things made at recorded times, the newest real ones are kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"

namespace scanlume::clock {

// The rules on Unix seconds, the form records keep their times in, written so that no stored
// value, however damaged, overflows.

// The largest step of the wall clock forgiven: a stored time ahead of now by less than this
// counts as now.
inline constexpr std::chrono::seconds kClockStepTolerance{5 * 60};

// Whether `stored` lies ahead of now by kClockStepTolerance or more: stored under a wrong clock.
// "Ahead of now" in the rules below means this.
inline bool aheadOfNow(std::int64_t stored, std::int64_t now) {
  return stored >= now + kClockStepTolerance.count();
}

// Whether `age` has passed since `stored`: true once now - stored >= age, and true for a stored
// time ahead of now.
inline bool agePassed(std::int64_t stored, std::int64_t now, std::chrono::seconds age) {
  return aheadOfNow(stored, now) || stored <= now - age.count();
}
// Whether `stored` lies within `window` before now: a stored time ahead of now is not recent.
inline bool isRecent(std::int64_t stored, std::int64_t now, std::chrono::seconds window) {
  return !agePassed(stored, now, window);
}

// Whether `deadline` lies ahead of now + `span`, the longest it is ever set ahead: then it was
// set under a wrong clock.
inline bool beyondSpan(std::int64_t deadline, std::int64_t now, std::chrono::seconds span) {
  return aheadOfNow(deadline, now + span.count());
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

// The key that orders records competing for a place by their stored times, the oldest first:
// a time ahead of now tells nothing of the record's age and counts as the oldest of all; one
// ahead by less than the tolerance counts as now, and among those that count as now the later
// stamp is the fresher (stamped before a step back, it was stamped after the earlier ones).
inline std::tuple<bool, std::int64_t, std::int64_t> oldestFirst(std::int64_t stored,
                                                                std::int64_t now) {
  const bool untrusted = aheadOfNow(stored, now);
  return {!untrusted, untrusted ? stored : std::min(stored, now), stored};
}

// The stamp, in Unix milliseconds, of a local change that must win over `stored`: now, or 1 ms
// after the stored stamp when that lies ahead of now.
inline std::int64_t stampAfterUnixMillis(std::int64_t stored, std::int64_t now) {
  return stored < now ? now : stored + (stored < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
}

// A thing named when it was made, with the time (Unix seconds) recorded at its making.
struct MadeAt {
  std::string name;
  std::int64_t at = 0;
};

// Of `made`, given in the order they were made where their times are equal, the names that go
// so that at most `keep` remain; `justMade` names the one made at `now`, which never goes. The
// oldest go first (oldestFirst), so those made under a clock that ran ahead go before all.
std::vector<std::string> namesToDrop(std::vector<MadeAt> made, std::string_view justMade,
                                     std::int64_t now, std::size_t keep);

}  // namespace scanlume::clock
