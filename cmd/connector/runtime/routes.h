#pragma once

// The connector's loopback routes for the manager core and the relay: reading, completing and
// saving the configuration, the runtime status and the relay's settings. They take no token, so
// each admits only the system's own programs on this computer (isLoopbackRequest).
//
//   runtime::registerRoutes(router, runtime::processRuntimeState());

#include "cmd/connector/runtime/runtime_state.h"
#include "internal/httpserver/router.h"

namespace scanlume::runtime {

// Registers /api/runtime/status, /api/internal/config/get, /api/internal/config/ensure-identity,
// /api/internal/config/save and /api/edge/status. The state must outlive the router.
void registerRoutes(httpserver::Router& router, const RuntimeState& state);

}  // namespace scanlume::runtime
