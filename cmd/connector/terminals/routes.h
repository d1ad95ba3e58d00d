#pragma once

// The connector's terminal routes: loopback activation of prepared terminals, the bootstrap
// exchange, device-code login, logout, rename, client log and the CC600 app update.
//
//   terminals::DeviceRegistry devices(runtimecfg::DevicesPath(dataDir), clock);
//   terminals::BootstrapStore bootstraps(dataDir / "bootstraps.json");
//   terminals::registerTerminalRoutes(router, {.dataDir = dataDir,
//                                              .devices = &devices,
//                                              .pending = &pending,
//                                              .bootstraps = &bootstraps,
//                                              .runtimeSync = [] { ... }});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "cmd/connector/terminals/bootstraps.h"
#include "cmd/connector/terminals/lan_rebind.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::terminals {

// The download of the CC600 app from the central service.
struct UpdateFileLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(90);  // whole exchange, body included
  std::uint64_t maxBytes = 104857600;
};

struct TerminalContext {
  // The data folder: config.json and video-events.log are read and written there.
  std::filesystem::path dataDir;
  // The program's configuration store. Must outlive the router.
  const runtimecfg::ConfigStore* config = nullptr;
  // The connector's registry; its clock is the routes' clock. Must outlive the router.
  DeviceRegistry* devices = nullptr;
  // The agents that announced themselves unregistered. Must outlive the router.
  PendingDevices* pending = nullptr;
  // Where claimed LAN-discovered agents receive their rebind datagrams.
  RebindOptions rebind;
  // The connector's bootstrap codes (bootstraps.json), shared with the installation reset of
  // the runtime sync. Must outlive the router.
  BootstrapStore* bootstraps = nullptr;
  // A run of the runtime sync with the central service, waited for one exchange's time at
  // most; called with no lock held. Activation and claims report the new terminal through it
  // at once. Empty: nothing is reported.
  std::function<void()> runtimeSync;
  UpdateFileLimits updateFile;
};

// Registers /api/local/device/activate, /api/local/device/network, /api/local/device/vnc,
// /api/device/bootstrap/exchange, /api/device/auth, /api/device/logout, /api/device/name,
// /api/client-log, /api/cc600/update-file/Scanlume.apk, /api/device/transport,
// /api/device/heartbeat, /api/local/devices, /api/local/device/pending,
// /api/local/device/provisioning-info, /api/local/device/arm-provisioning,
// /api/local/device/claim-pending and /api/local/device/name.
void registerTerminalRoutes(httpserver::Router& router, TerminalContext context);

}  // namespace scanlume::terminals
