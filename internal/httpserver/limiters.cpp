/*
 * Both limiters keep their counts by client key under a mutex. A successful
 * RequestLimiter::acquire is undone by a release with the same key, while a refused one changes
 * nothing. FailureLimiter takes the time from its caller: fail counts and sets blocks, retryAfter
 * reports them and drops entries that have run out, and clear forgets a client.
 */
#include "internal/httpserver/limiters.h"

namespace scanlume::httpserver {

bool RequestLimiter::acquire(const std::string& key) {
  sync::Lock lock(mutex_);
  if (active_ >= maxActive_) return false;
  auto it = perClient_.find(key);
  if (it != perClient_.end() && it->second >= maxPerClient_) return false;
  ++active_;
  if (it == perClient_.end()) {
    perClient_.emplace(key, 1);
  } else {
    ++it->second;
  }
  return true;
}

void RequestLimiter::release(const std::string& key) {
  sync::Lock lock(mutex_);
  if (active_ > 0) --active_;
  auto it = perClient_.find(key);
  if (it == perClient_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    // The last release removes the key, so idle clients take no room in the map.
    perClient_.erase(it);
  }
}

std::int64_t RequestLimiter::active() const {
  sync::Lock lock(mutex_);
  return active_;
}

FailureLimiter::Duration FailureLimiter::retryAfter(const std::string& key, clock::SteadyTime now) {
  sync::Lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Duration::zero();
  if (it->second.blockedUntil > now) return it->second.blockedUntil - now;
  // No block is in force here; an entry still inside its window stays, keeping its count for the
  // next failure.
  if (now - it->second.started >= window_) entries_.erase(it);
  return Duration::zero();
}

FailureLimiter::Duration FailureLimiter::fail(const std::string& key, clock::SteadyTime now) {
  sync::Lock lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& entry = it->second;
  if (fresh || now - entry.started >= window_) entry = Entry{now, 0, {}};
  ++entry.failures;
  if (entry.failures >= maxFailures_) entry.blockedUntil = now + block_;
  return entry.blockedUntil > now ? entry.blockedUntil - now : Duration::zero();
}

void FailureLimiter::clear(const std::string& key) {
  sync::Lock lock(mutex_);
  entries_.erase(key);
}

std::string retryAfterSeconds(clock::Duration duration) {
  using std::chrono::nanoseconds;
  const auto second = nanoseconds(std::chrono::seconds(1)).count();
  // With half a second added, 1500 ms becomes 2000 and gives 2, while 2499 ms becomes 2999 and
  // also gives 2.
  auto count = duration.count();
  // Halves go away from zero.
  auto seconds = (count >= 0 ? count + second / 2 : count - second / 2) / second;
  if (seconds < 1) seconds = 1;
  return std::to_string(seconds);
}

}  // namespace scanlume::httpserver
