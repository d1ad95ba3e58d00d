#pragma once

// Whether the system's service runs: the supervisor that keeps the connector, the relay and
// the manager core running, and starts the manager core itself. On Windows the service manager
// knows the state of the service. Here the supervisor holds an exclusive lock (flock) on
// "scanlume-service.lock" in the data folder for as long as it runs; the system lets the lock
// go when the supervisor ends, however it ends, and the programs it starts do not inherit it.
// A look takes a shared lock for a moment, so looks never disturb each other; a supervisor
// that comes at that moment waits the look out.

#include <filesystem>
#include <optional>

#include "internal/errors/error.h"
#include "internal/settings/settings.h"
#include "internal/sys/fd.h"

namespace scanlume::platform {

// Set ("1") in the environment of a manager core that the desktop manager starts because no
// core answers and the service does not run: that core gives way, ending itself, once the
// service runs, so that the supervisor's own core can take the port.
inline constexpr settings::Setting kStandInCore{"SCANLUME_MANAGER_CORE_STAND_IN", ""};

// Held by the supervisor while it runs.
class ServiceRunningMark {
 public:
  // The mark, or none while another holds the lock (a look, or another supervisor). The error
  // when the lock file cannot be made or locked.
  static Result<std::optional<ServiceRunningMark>> tryTake(const std::filesystem::path& dataFolder);

  // Released when the object goes.

 private:
  explicit ServiceRunningMark(sys::Fd file) : file_(std::move(file)) {}
  sys::Fd file_;
};

// Whether the service runs for this data folder. A look that fails counts as no.
bool serviceRunning(const std::filesystem::path& dataFolder);

}  // namespace scanlume::platform
