#pragma once

// Per-client admission: the in-flight request limiter in front of a listener's routes, and
// the failure limiter of routes that check a secret (PIN login, pairing).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {

class RequestLimiter {
 public:
  RequestLimiter(std::int64_t maxActive, std::int64_t maxPerClient)
      : maxActive_(maxActive), maxPerClient_(maxPerClient) {}

  // True when the request is admitted; every admitted request must be released once.
  bool acquire(const std::string& key);
  void release(const std::string& key);

  [[nodiscard]] std::int64_t active() const;

 private:
  mutable sync::Mutex mutex_;
  std::int64_t active_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::int64_t> perClient_ GUARDED_BY(mutex_);
  const std::int64_t maxActive_;
  const std::int64_t maxPerClient_;
};

// Counts failed attempts per client in a window fixed at the first failure; maxFailures
// within the window block the client for `block`, each further failure moving the end.
class FailureLimiter {
 public:
  using Duration = clock::Duration;

  FailureLimiter(int maxFailures, Duration window, Duration block)
      : maxFailures_(maxFailures), window_(window), block_(block) {}

  // The rest of the client's block, 0 when it is not blocked.
  Duration retryAfter(const std::string& key, clock::SteadyTime now);
  // Counts a failure; the block it sets or extends, else 0.
  Duration fail(const std::string& key, clock::SteadyTime now);
  void clear(const std::string& key);

 private:
  struct Entry {
    clock::SteadyTime started;
    int failures = 0;
    clock::SteadyTime blockedUntil;  // the epoch when no block was set
  };

  sync::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  const int maxFailures_;
  const Duration window_;
  const Duration block_;
};

// A Retry-After value: whole seconds rounded half away from zero, at least 1.
std::string retryAfterSeconds(clock::Duration duration);

}  // namespace scanlume::httpserver
