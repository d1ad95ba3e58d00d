#pragma once

// The route table of the manager core: every path is matched exactly and each handler tests
// the method itself. Each route group registers its own paths in its own file; a group not
// built yet registers its paths from stubs/ (501 "not_implemented" behind the guard, like
// every route), and the issue that builds it replaces the stub file with its own.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "cmd/manager-core/front/core.h"
#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// /api/status
void registerStatusRoutes(httpserver::Router& router, Core& core);
// /api/config
void registerConfigRoutes(httpserver::Router& router, Core& core);
// /api/device-config, /api/device/rename-network, /api/source/test
void registerTerminalSettingsRoutes(httpserver::Router& router, Core& core);
// /api/data-hub/status, /api/source/provider, /api/source/fields, /api/store-gateway/pairing,
// /api/store-gateway/clients/revoke
void registerDataHubRoutes(httpserver::Router& router, Core& core);
// /api/settings/backup, /api/settings/backup/run
void registerBackupRoutes(httpserver::Router& router, Core& core);
// /api/source, /api/source/bootstrap, /api/source/price-types,
// /api/delivery/integration-bootstrap
void registerSourceRoutes(httpserver::Router& router, Core& core);
// /api/extensions, /api/extensions/download
void registerExtensionRoutes(httpserver::Router& router, Core& core);
// /api/adb/detect, /api/adb/install, /api/devices, /api/device/status, /api/diagnostics
void registerADBRoutes(httpserver::Router& router, Core& core);
// /api/packages, /api/packages/apply, /api/packages/snapshot, /api/packages/restore
void registerPackageRoutes(httpserver::Router& router, Core& core);

// A group's routes whose handlers take the core first.
using CoreRoute = void (*)(Core&, httpserver::Request&, httpserver::ResponseWriter&);
void registerCoreRoutes(httpserver::Router& router, Core& core,
                        std::initializer_list<std::pair<std::string_view, CoreRoute>> routes);

// Every group above.
void registerRoutes(httpserver::Router& router, Core& core);

}  // namespace scanlume::managercore
