#pragma once

// Disabling, for the device's user 0, the stock apps a CC600 kiosk should not run beside the
// Client, through the manager core's package routes (which run Android's package manager over
// adb), and checking up to three times that Android reports them disabled.
//
//   auto disabled = disableExtraApps(apps, *job, serial);   // true: the terminal changed
//   if (!disabled) return fail("отключение лишних приложений: " + disabled.error().message);

#include <stop_token>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager {

// What the disabling uses: the manager core's GET /api/packages and POST /api/packages/apply,
// the job registry for its lines, the clock of its pauses between checks, and the stop of the
// job it works for.
struct AppsContext {
  CoreClient& core;
  JobRegistry& jobs;
  clock::Clock& clock;
  std::stop_token stop{};
};

// True when apps of the recommended table were enabled and are now disabled; false when there
// was nothing to disable. The core's failures are returned; an app Android keeps enabled after
// two re-sends fails with its id. A stop request ends the core's call under way and the pauses
// at once, with kind aborted; what the core has applied by then stays applied.
Result<bool> disableExtraApps(const AppsContext& apps, Job& job, std::string_view serial);

}  // namespace scanlume::manager
