#pragma once

// A clock for tests of code that both runs programs and pauses between tries: waits on programs
// take real time, while pauses pass at once and are recorded; the wall clock starts at a fixed
// time and moves with the pauses.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "internal/clock/clock.h"

namespace scanlume::clock {

class PauseRecordingClock final : public Clock {
 public:
  explicit PauseRecordingClock(SystemTime start) : start_(start) {}

  SystemTime now() const override {
    return start_ + std::chrono::duration_cast<SystemTime::duration>(skipped());
  }
  SteadyTime steadyNow() const override { return systemClock().steadyNow() + skipped(); }
  bool sleepUntil(SteadyTime deadline, std::stop_token) override {
    const Duration pause = std::chrono::round<std::chrono::milliseconds>(deadline - steadyNow());
    std::lock_guard lock(mu_);
    pauses_.push_back(pause);
    skipped_ += pause.count();
    return true;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return systemClock().waitUntil(lock, cv, deadline - skipped(), std::move(stop), ready);
  }

  std::vector<Duration> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  Duration skipped() const { return Duration(skipped_.load()); }

  SystemTime start_;
  std::atomic<Duration::rep> skipped_ = 0;
  mutable std::mutex mu_;
  std::vector<Duration> pauses_;
};

}  // namespace scanlume::clock
