/*
 * Adapts route functions that take the core first to the two-argument handlers the router is
 * given, and calls the nine route groups in turn.
 */
#include "cmd/manager-core/front/routes.h"

namespace scanlume::managercore {

void registerCoreRoutes(httpserver::Router& router, Core& core,
                        std::initializer_list<std::pair<std::string_view, CoreRoute>> routes) {
  for (const auto& [path, route] : routes) {
    // The path and the function pointer are copied, as the list need not outlive this call; the
    // core is held by reference and must outlive the router's handlers.
    router.handle(std::string(path),
                  [&core, route](httpserver::Request& request, httpserver::ResponseWriter& w) {
                    route(core, request, w);
                  });
  }
}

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
