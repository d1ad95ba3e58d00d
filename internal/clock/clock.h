#pragma once

// The one source of time for waits, deadlines and schedules, so tests can drive time by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace scanlume::clock {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time, for records and texts.
  virtual SystemTime now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime steadyNow() const = 0;

  // Sleeps until the deadline; false when `stop` was requested first.
  virtual bool sleepUntil(SteadyTime deadline, std::stop_token stop) = 0;
  bool sleepFor(Duration duration, std::stop_token stop = {}) {
    return sleepUntil(steadyNow() + duration, std::move(stop));
  }

  // Waits on `cv` (with `lock` held on entry and on return) until `ready()` holds, the
  // deadline passes or `stop` is requested; returns ready(). Code that notifies `cv` must
  // change the state under the same mutex.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         SteadyTime deadline, std::stop_token stop,
                         const std::function<bool()>& ready) = 0;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               Duration timeout, std::stop_token stop, const std::function<bool()>& ready) {
    return waitUntil(lock, cv, steadyNow() + timeout, std::move(stop), ready);
  }
};

// The real clocks of the machine.
Clock& systemClock();

}  // namespace scanlume::clock
