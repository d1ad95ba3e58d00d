/*
 * Backs the clock interface with the machine's wall and monotonic clocks, using condition variable
 * waits that a stop request can cut short.
 */
#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"

namespace scanlume::clock {

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override {
    // Local to each call, so concurrent sleepers do not disturb one another.
    sync::Mutex mu;
    std::condition_variable_any cv;
    sync::Lock lock(mu);
    // Nothing notifies cv: only the deadline or a stop request ends the wait.
    cv.wait_until(lock.native(), stop, deadline, [] { return false; });
    // A stop requested just as the deadline passes also counts as stopped.
    return !stop.stop_requested();
  }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

Clock& systemClock() {
  // Built on first use, and only once even when threads race.
  static SystemClock clock;
  return clock;
}

}  // namespace scanlume::clock
