#pragma once

// The Android group's routes: adb itself, the terminals it sees and their packages.
//
//   registerADBRoutes(router, {.dataDir = dataDir, .clock = &clock, .config = &config,
//                              .toolsInstallation = &toolsInstallation});

#include "cmd/manager-core/android/android.h"
#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// /api/adb/detect, /api/adb/install, /api/devices, /api/device/status, /api/diagnostics
void registerADBRoutes(httpserver::Router& router, AndroidContext context);
// /api/packages, /api/packages/apply, /api/packages/snapshot, /api/packages/restore
void registerPackageRoutes(httpserver::Router& router, AndroidContext context);

}  // namespace scanlume::managercore
