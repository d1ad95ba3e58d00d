#pragma once

// A clock for tests of code that both runs programs and pauses between tries: pauses pass at
// once and are recorded, waits on programs take real time. Its time moves only with the pauses
// and with waits that reach their deadline, never with the real time a program takes, so a loop
// bounded by this clock makes the same tries on a loaded machine as on an idle one. The wall
// clock starts at a fixed time and moves with the steady one.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"

namespace scanlume::clock {

class PauseRecordingClock final : public Clock {
 public:
  explicit PauseRecordingClock(SystemTime start) : start_(start) {}

  SystemTime now() const override {
    return start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed());
  }
  SteadyTime steadyNow() const override { return SteadyTime() + elapsed(); }
  bool sleepUntil(SteadyTime deadline, std::stop_token) override {
    const Duration pause = std::chrono::round<std::chrono::milliseconds>(deadline - steadyNow());
    sync::Lock lock(mu_);
    pauses_.push_back(pause);
    moveTo(deadline);
    return true;
  }
  // Waits in real time for as long as the deadline is ahead of this clock's time.
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    const SteadyTime realDeadline = systemClock().steadyNow() + (deadline - steadyNow());
    const bool done = systemClock().waitUntil(lock, cv, realDeadline, stop, ready);
    if (!done && !stop.stop_requested()) moveTo(deadline);
    return done;
  }

  std::vector<Duration> pauses() const {
    sync::Lock lock(mu_);
    return pauses_;
  }

 private:
  Duration elapsed() const { return Duration(elapsed_.load()); }
  // Never backwards: another thread's wait may have moved the clock further already.
  void moveTo(SteadyTime time) {
    const Duration::rep target = (time - SteadyTime()).count();
    Duration::rep seen = elapsed_.load();
    while (seen < target && !elapsed_.compare_exchange_weak(seen, target)) {
    }
  }

  SystemTime start_;
  std::atomic<Duration::rep> elapsed_ = 0;
  mutable sync::Mutex mu_;
  std::vector<Duration> pauses_ GUARDED_BY(mu_);
};

}  // namespace scanlume::clock
