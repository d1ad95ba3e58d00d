#pragma once

// A clock for tests whose sleeps pass at once: each moves time to the sleep's end and then runs
// the test's hook, so a polling loop runs its whole course without real waiting. Used from one
// thread.

#include <functional>

#include "internal/clock/clock.h"

namespace scanlume::clock {

class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(SystemTime start = SystemTime(std::chrono::seconds(1704067200)))
      : system_(start) {}

  SystemTime now() const override { return system_; }
  SteadyTime steadyNow() const override { return steady_; }
  // False when a stop was requested by the end of the sleep (or by the hook).
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override {
    if (deadline > steady_) {
      system_ += std::chrono::duration_cast<SystemTime::duration>(deadline - steady_);
      steady_ = deadline;
    }
    ++sleeps_;
    if (onSleep) onSleep(sleeps_);
    return !stop.stop_requested();
  }
  bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, SteadyTime deadline,
                 std::stop_token stop, const std::function<bool()>& ready) override {
    if (!ready()) sleepUntil(deadline, stop);
    return ready();
  }

  int sleeps() const { return sleeps_; }
  std::function<void(int sleeps)> onSleep;

 private:
  SystemTime system_;
  SteadyTime steady_{};
  int sleeps_ = 0;
};

}  // namespace scanlume::clock
