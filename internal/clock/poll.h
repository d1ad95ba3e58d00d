#pragma once

// A check repeated at a fixed pace until it holds or a time window has passed.
//
//   bool named = clock::pollFor(clock, 15s, 900ms, [&] { return readName() == wanted; });

#include "internal/clock/clock.h"

namespace scanlume::clock {

// Tries `attempt` while the window lasts (tested before each try), pausing `every` after each
// try that did not hold; whether one held.
template <class Attempt>
bool pollFor(Clock& clock, Duration window, Duration every, Attempt&& attempt) {
  const SteadyTime deadline = clock.steadyNow() + window;
  while (clock.steadyNow() < deadline) {
    if (attempt()) return true;
    clock.sleepFor(every);
  }
  return false;
}

}  // namespace scanlume::clock
