#pragma once

// A check repeated at a fixed pace until it holds or a time window has passed.
//
//   bool named = clock::pollFor(clock, 15s, 900ms, [&] { return readName() == wanted; });

#include <stop_token>
#include <string>
#include <utility>

#include "internal/clock/clock.h"

namespace scanlume::clock {

// Tries `attempt` while the window lasts (tested before each try), pausing `every` after each
// try that did not hold; whether one held. A stop request on `stop` ends the polling at once, as
// if the window had passed.
template <class Attempt>
bool pollFor(Clock& clock, Duration window, Duration every, std::stop_token stop,
             Attempt&& attempt) {
  const SteadyTime deadline = clock.steadyNow() + window;
  while (clock.steadyNow() < deadline && !stop.stop_requested()) {
    if (attempt()) return true;
    if (!clock.sleepFor(every, stop)) return false;
  }
  return false;
}

template <class Attempt>
bool pollFor(Clock& clock, Duration window, Duration every, Attempt&& attempt) {
  return pollFor(clock, window, every, std::stop_token{}, std::forward<Attempt>(attempt));
}

// Tries `attempt` (a Result<void>) after each pause of `every` until it succeeds or a stop is
// requested; whether it succeeded. Each new cause of failure goes to `onNewCause` once, not at
// every try for as long as it lasts (a full disk, say).
template <class Attempt, class OnNewCause>
bool retryEvery(Clock& clock, Duration every, std::stop_token stop, Attempt&& attempt,
                OnNewCause&& onNewCause) {
  std::string lastCause;
  while (clock.sleepFor(every, stop)) {
    auto tried = attempt();
    if (tried) return true;
    if (tried.error().message != lastCause) {
      lastCause = tried.error().message;
      onNewCause(lastCause);
    }
  }
  return false;
}

}  // namespace scanlume::clock
