#pragma once

// A time limit over a sequence of steps, checked between the steps: a step under way is not cut
// short, the next one does not start once the limit has passed.
//
//   clock::Deadline deadline(clock, std::chrono::seconds(10));
//   for (const char* sql : statements) {
//     if (auto left = deadline.check(); !left) return left;
//     ...
//   }

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::clock {

class Deadline {
 public:
  Deadline(Clock& clock, Duration limit) : clock_(clock), end_(clock.steadyNow() + limit) {}

  // Fails with "context deadline exceeded" once the limit has passed.
  Result<void> check() const {
    if (clock_.steadyNow() > end_) return fail("context deadline exceeded");
    return {};
  }

 private:
  Clock& clock_;
  SteadyTime end_;
};

}  // namespace scanlume::clock
