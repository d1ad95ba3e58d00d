/*
 * Keeps a wall time and a steady time that change only through advance and setNow, along with the
 * deadlines of blocked callers. sleepUntil and waitUntil register a deadline under mu_ and remove
 * it before returning. advance moves both times and wakes both kinds of waiter, while
 * waitForSleepers lets a test hold back until enough deadlines are registered.
 */
#include "internal/clock/manual_clock.h"
#include "internal/sync/mutex.h"

#include <algorithm>
#include <iterator>

namespace scanlume::clock {

namespace {

// A waitUntil caller re-checks the clock this often in real time, in case an advance fell
// between its check and its wait (its mutex is the caller's, so the clock cannot hold it).
constexpr auto kRecheck = std::chrono::milliseconds(2);

}  // namespace

ManualClock::ManualClock(SystemTime start) : system_(start), steady_(SteadyTime{}) {}

SystemTime ManualClock::now() const {
  sync::Lock lock(mu_);
  return system_;
}

SteadyTime ManualClock::steadyNow() const {
  sync::Lock lock(mu_);
  return steady_;
}

bool ManualClock::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  sync::Lock lock(mu_);
  const auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return steady_ >= deadline; });
  // Erases by iterator, so another sleeper's equal deadline stays in the multiset.
  deadlines_.erase(entry);
  return !stop.stop_requested();
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            SteadyTime deadline, std::stop_token stop,
                            const std::function<bool()>& ready) {
  std::multiset<SteadyTime>::iterator entry;
  {
    // mu_ is held only to register: the loop below calls steadyNow, which locks it again, and
    // advance needs it to move time.
    sync::Lock guard(mu_);
    waiting_.push_back(&cv);
    entry = deadlines_.insert(deadline);
    changed_.notify_all();
  }
  while (!ready() && !stop.stop_requested() && steadyNow() < deadline) {
    cv.wait_for(lock, stop, kRecheck, [&] { return ready() || steadyNow() >= deadline; });
  }
  {
    sync::Lock guard(mu_);
    // Callers sharing one condition variable each add an entry, so just one is removed.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &cv));
    deadlines_.erase(entry);
    changed_.notify_all();
  }
  // Asked once more, so readiness that arrives together with the deadline or a stop still gives
  // true.
  return ready();
}

void ManualClock::advance(Duration duration) {
  sync::Lock lock(mu_);
  steady_ += duration;
  system_ += std::chrono::duration_cast<SystemTime::duration>(duration);
  changed_.notify_all();
  for (auto* cv : waiting_) cv->notify_all();
}

void ManualClock::setNow(SystemTime time) {
  sync::Lock lock(mu_);
  system_ = time;
}

size_t ManualClock::sleepers() const {
  sync::Lock lock(mu_);
  return sleepersLocked();
}

size_t ManualClock::sleepersLocked() const {
  // upper_bound leaves out deadlines equal to steady_: at 30s, a sleeper due at 30s no longer
  // counts.
  return static_cast<size_t>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
}

bool ManualClock::waitForSleepers(size_t count, std::chrono::milliseconds timeout) const {
  sync::Lock lock(mu_);
  return changed_.wait_for(lock.native(), timeout,
                           [&]() REQUIRES(mu_) { return sleepersLocked() >= count; });
}

}  // namespace scanlume::clock
