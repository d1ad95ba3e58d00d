#pragma once

// A clock for tests: time moves only when the test advances it; sleepers whose deadline
// passes wake at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"

namespace scanlume::clock {

class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1704067200)));

  SystemTime now() const override;
  SteadyTime steadyNow() const override;
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override;

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void advance(Duration duration);
  // Sets the wall clock only (a clock change on the machine); steady time is untouched.
  void setNow(SystemTime time);

  // Number of callers blocked in sleepUntil / waitUntil whose deadline is still ahead: a
  // sleeper that an advance has just woken no longer counts, even before its thread runs.
  size_t sleepers() const;
  // Blocks (in real time, up to `timeout`) until at least `count` callers are blocked;
  // false on time-out. The default is far beyond what a loaded machine running sanitized
  // tests takes to get there, so that only a fault reaches it.
  bool waitForSleepers(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::minutes(1)) const;

 private:
  size_t sleepersLocked() const REQUIRES(mu_);

  mutable sync::Mutex mu_;
  mutable std::condition_variable_any changed_;
  SystemTime system_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
  // Deadlines of the callers blocked right now.
  std::multiset<SteadyTime> deadlines_ GUARDED_BY(mu_);
  // Condition variables of callers in waitUntil, notified when time moves.
  std::vector<std::condition_variable_any*> waiting_ GUARDED_BY(mu_);
};

}  // namespace scanlume::clock
