#pragma once

// A clock for tests that watch how code reads the time: it forwards every call to a manual
// clock, counts the readings of steady time, and can move time on by a step at each reading, as
// if every step of the code under test took that long.

#include <atomic>

#include "internal/clock/manual_clock.h"

namespace scanlume::clock {

class CountingClock final : public Clock {
 public:
  explicit CountingClock(ManualClock& inner, Duration stepPerReading = Duration::zero())
      : inner_(inner), step_(stepPerReading) {}

  SystemTime now() const override { return inner_.now(); }
  // Counted once read, so a reading a test waited for is never one taken after it moved on.
  SteadyTime steadyNow() const override {
    if (step_ > Duration::zero()) inner_.advance(step_);
    const SteadyTime time = inner_.steadyNow();
    readings_.fetch_add(1);
    readings_.notify_all();
    return time;
  }
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override {
    return inner_.sleepUntil(deadline, std::move(stop));
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return inner_.waitUntil(lock, cv, deadline, std::move(stop), ready);
  }

  // Blocks until steady time has been read `count` times in all.
  void waitForReadings(int count) const {
    for (int seen = readings_.load(); seen < count; seen = readings_.load()) readings_.wait(seen);
  }

 private:
  ManualClock& inner_;
  Duration step_;
  mutable std::atomic<int> readings_{0};
};

}  // namespace scanlume::clock
