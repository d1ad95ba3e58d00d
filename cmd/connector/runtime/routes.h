#pragma once

// The connector's loopback routes for the manager core and the relay: reading, completing and
// saving the configuration, the runtime status and the relay's settings. They take no token, so
// each admits only the system's own programs on this computer (isLoopbackRequest).
//
//   runtime::registerRoutes(router, {.dataDir = dataDir, .config = &store, .state = &state});

#include <filesystem>

#include "cmd/connector/runtime/runtime_state.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::runtime {

struct RuntimeContext {
  // The data folder: config.json, machine.seed and the synced catalog's place.
  std::filesystem::path dataDir;
  // The program's configuration store; required, and must outlive the router.
  const runtimecfg::ConfigStore* config = nullptr;
  // The other parts' providers; required, and must outlive the router.
  const RuntimeState* state = nullptr;
  // The port the connector listens on, in the addresses the status gives terminals.
  std::string port = "8096";
};

// Registers /api/runtime/status, /api/internal/config/get, /api/internal/config/ensure-identity,
// /api/internal/config/save and /api/edge/status.
void registerRoutes(httpserver::Router& router, RuntimeContext context);

}  // namespace scanlume::runtime
