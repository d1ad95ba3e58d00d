// Stand-in for the runtime room (cmd/connector/runtime) until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"

namespace scanlume::connector {

void registerRuntimeRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/api/runtime/status", "/api/internal/config/get",
                            "/api/internal/config/ensure-identity", "/api/internal/config/save",
                            "/api/edge/status", "/api/public-settings", "/api/assets/"});
}

void startRuntimeSync() {}

}  // namespace scanlume::connector
