#pragma once

// The relay's state as /status shows it: four fields kept in memory, changed only through
// setRelayStatus, and the process's memory figures measured at each request.

#include <cstdint>
#include <string>

#include "internal/clock/clock.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"

namespace scanlume::vncrelay {

struct RelayStatus {
  bool connected = false;
  std::int64_t last_seen_at = 0;  // Unix seconds of the last update with connected true
  std::string last_error;
  std::int64_t sessions = 0;
};

struct MemoryFigures {
  std::uint64_t rss_bytes = 0;
  std::uint64_t heap_alloc_bytes = 0;
  std::uint64_t heap_sys_bytes = 0;
  std::int64_t goroutines = 1;  // live tasks (threads) of the process
};

class StatusBoard {
 public:
  explicit StatusBoard(clock::Clock& clock) : clock_(clock) {}

  void setRelayStatus(bool connected, std::string lastError, std::int64_t sessions);
  [[nodiscard]] RelayStatus snapshot() const;

 private:
  clock::Clock& clock_;
  mutable sync::SharedMutex mu_;
  RelayStatus status_ GUARDED_BY(mu_);
};

// The JSON reply of /status: the eight keys in their fixed order.
json::Value statusJSON(const RelayStatus& status, const MemoryFigures& memory);

}  // namespace scanlume::vncrelay
