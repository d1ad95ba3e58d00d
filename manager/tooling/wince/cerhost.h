#pragma once

// The remote-display program CeRHost.exe on this computer: its window raised when it runs and
// has one, else every copy ended and a fresh one started. One call at a time.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/sync/mutex.h"

namespace scanlume::manager {

// The process ids of tasklist.exe's CSV records (/FO CSV /NH) whose image name is `image`,
// ignoring case; records with fewer than two fields or an id that is no 32-bit decimal are
// skipped.
std::vector<pid_t> tasklistProcessIds(std::string_view csv, std::string_view image);

enum class CeRHostOutcome { activated, started };

class CeRHostOpener {
 public:
  // `activateWindow` raises a window of one of the processes and says whether there was one;
  // tasklist.exe and taskkill.exe are run from `windowsTools`.
  CeRHostOpener(clock::Clock& clock, std::filesystem::path windowsTools,
                std::function<bool(std::span<const pid_t>)> activateWindow)
      : clock_(clock),
        windowsTools_(std::move(windowsTools)),
        activateWindow_(std::move(activateWindow)) {}

  // The start error when a fresh copy of `program` cannot be started.
  Result<CeRHostOutcome> open(const std::filesystem::path& program);

 private:
  clock::Clock& clock_;
  const std::filesystem::path windowsTools_;
  std::function<bool(std::span<const pid_t>)> activateWindow_;
  sync::Mutex mu_;  // one opening at a time, so two clicks never start two copies
};

}  // namespace scanlume::manager
