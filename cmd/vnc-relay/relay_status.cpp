/*
 * Holds the relay's state behind a reader-writer lock, so the relay's threads can update it while
 * status requests take copies, and joins such a copy with the memory figures into the /status
 * reply.
 */
#include "cmd/vnc-relay/relay_status.h"
#include "internal/sync/mutex.h"

#include <chrono>

#include "internal/clock/unix_time.h"

namespace scanlume::vncrelay {

void StatusBoard::setRelayStatus(bool connected, std::string lastError, std::int64_t sessions) {
  sync::WriteLock lock(mu_);
  status_.connected = connected;
  status_.last_error = std::move(lastError);
  status_.sessions = sessions;
  // A disconnect leaves last_seen_at alone, so the status still tells when the relay was last
  // known to be connected.
  if (connected) {
    status_.last_seen_at = clock::unixSeconds(clock_);
  }
}

RelayStatus StatusBoard::snapshot() const {
  sync::ReadLock lock(mu_);
  // The copy is made under the lock, so its four fields belong to the same update.
  return status_;
}

json::Value statusJSON(const RelayStatus& status, const MemoryFigures& memory) {
  return json::Value::object({{"connected", status.connected},
                              {"last_seen_at", status.last_seen_at},
                              {"last_error", status.last_error},
                              {"sessions", status.sessions},
                              {"rss_bytes", memory.rss_bytes},
                              {"heap_alloc_bytes", memory.heap_alloc_bytes},
                              {"heap_sys_bytes", memory.heap_sys_bytes},
                              {"goroutines", memory.goroutines}});
}

}  // namespace scanlume::vncrelay
