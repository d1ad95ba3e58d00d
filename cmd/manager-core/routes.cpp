/*
 * Fills the core's routing table by passing the same router and the same core to one registration
 * function per area, from status to packages.
 */
#include "cmd/manager-core/routes.h"

namespace scanlume::managercore {

void registerRoutes(httpserver::Router& router, Core& core) {
  registerStatusRoutes(router, core);
  registerConfigRoutes(router, core);
  registerTerminalSettingsRoutes(router, core);
  registerDataHubRoutes(router, core);
  registerBackupRoutes(router, core);
  registerSourceRoutes(router, core);
  registerExtensionRoutes(router, core);
  registerADBRoutes(router, core);
  registerPackageRoutes(router, core);
}

}  // namespace scanlume::managercore
