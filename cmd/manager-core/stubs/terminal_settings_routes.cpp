/*
 * Answers the device configuration, network rename and source test paths with 501 through
 * registerNotBuilt.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerTerminalSettingsRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router,
                   {"/api/device-config", "/api/device/rename-network", "/api/source/test"});
}

}  // namespace scanlume::managercore
