#pragma once

// What each room of the connector gives its start-up: the routes it registers and the tasks it
// starts. A room that is not built yet answers from a stub in stubs/; the room's own library
// replaces the stub file in this folder's CMakeLists.txt.

#include "internal/errors/error.h"
#include "internal/httpserver/router.h"

namespace scanlume::connector {

// Runtime: /api/runtime/status, /api/internal/config/{get,ensure-identity,save},
// /api/edge/status, /api/public-settings, /api/assets/.
void registerRuntimeRoutes(httpserver::Router& router);
// Device web page: /sl, / (everything else), /api/admin/login.
void registerWebRoutes(httpserver::Router& router);
// Terminals: /api/device/..., /api/cc600/update-file/Scanlume.apk, /api/client-log,
// /api/local/devices and /api/local/device/....
void registerTerminalRoutes(httpserver::Router& router);
// Product service: /api/internal/source-test, /api/mk500/, /api/product/.
void registerProductRoutes(httpserver::Router& router);
// Store gateway: /api/store-gateway/v1/.
void registerStoreGatewayRoutes(httpserver::Router& router);

// Start-up tasks, in the order the connector starts them. A failure of the first two is
// logged and the connector runs without them; the last two start loops that never fail.
Result<void> startStoreGateway();
Result<void> startCatalogWorker();
void startRuntimeSync();
void startLANDiscovery();

}  // namespace scanlume::connector
