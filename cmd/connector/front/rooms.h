#pragma once

// What each room of the connector gives its start-up: the routes it registers on the
// connector's router and the parts it starts, each given the connector that owns everything
// (connector.h).

#include "cmd/connector/front/connector.h"
#include "internal/errors/error.h"

namespace scanlume::connector {

// Runtime: /api/runtime/status, /api/internal/config/{get,ensure-identity,save},
// /api/edge/status, /api/public-settings, /api/assets/.
void registerRuntimeRoutes(Connector& connector);
// Device web page: /sl, / (everything else), /api/admin/login.
void registerWebRoutes(Connector& connector);
// Terminals: /api/device/..., /api/cc600/update-file/Scanlume.apk, /api/client-log,
// /api/local/devices and /api/local/device/....
void registerTerminalRoutes(Connector& connector);
// Product service: /api/internal/source-test, /api/mk500/, /api/product/.
void registerProductRoutes(Connector& connector);
// Store gateway: /api/store-gateway/v1/.
void registerStoreGatewayRoutes(Connector& connector);

// Start-up tasks, in the order Connector::start runs them. A failure of the first two is
// logged and the connector runs without them; the last two start loops that never fail.
Result<void> startStoreGateway(Connector& connector);
Result<void> startCatalogWorker(Connector& connector);
void startRuntimeSync(Connector& connector);
void startLANDiscovery(Connector& connector);

// Ends the store gateway's work and closes the DataHub handles its start opened (they stay in
// place, closed). The connector's own end calls it.
void stopStoreGateway(Connector& connector);

}  // namespace scanlume::connector
