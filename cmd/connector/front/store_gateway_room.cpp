// The store gateway room (cmd/connector/storegateway): its start opens the DataHub, its routes
// serve the store's 1C system under /api/store-gateway/v1/ and start the gateway's background
// work over the DataHub (once it is open: a DataHub that did not open at start is opened again
// every 5 s), and its stop ends that work and closes what the start opened.
#include "cmd/connector/front/rooms.h"
#include "internal/json/json.h"

namespace scanlume::connector {
namespace {

storegateway::HubOptions hubOptions(Connector& connector) {
  storegateway::HubOptions options;
  options.clock = &connector.clock();
  options.loadConfig = [&store = connector.configStore] { return store.load(); };
  return options;
}

}  // namespace

void registerStoreGatewayRoutes(Connector& connector) {
  storegateway::GatewayContext context;
  context.dataDir = connector.dataDir();
  context.clock = &connector.clock();
  context.hub = &connector.hub;
  context.pairingLimiter = &connector.pairingLimiter;
  context.loadConfig = [&store = connector.configStore] { return store.load(); };
  connector.gateway = std::make_unique<storegateway::Gateway>(std::move(context));
  connector.gateway->registerRoutes(connector.router);
  if (connector.hub.store()) {
    connector.gateway->start();
    return;
  }
  // A start on a full or read-only disk must not keep the store's prices stale until someone
  // restarts the service.
  connector.hubReopen = std::make_unique<storegateway::HubReopen>(
      connector.hub, connector.dataDir(), hubOptions(connector),
      [gateway = connector.gateway.get()] { gateway->start(); });
  connector.hubReopen->start();
}

Result<void> startStoreGateway(Connector& connector) {
  const storegateway::Hub& hub = connector.hub;
  connector.runtimeState.dataHubStatus = [&hub]() -> Result<json::Value> {
    managerstore::ManagerStore* store = hub.store();
    if (!store) {
      // A DataHub that could not be opened says why, as one whose status cannot be read does.
      std::string why = hub.unavailable();
      if (why.empty()) return json::Value::object({{"available", false}});
      return fail(std::move(why));
    }
    auto status = storegateway::hubStatus(*store, hub.catalog());
    if (!status) return fail(status.error());
    return json::encode(*status);
  };
  auto opened = storegateway::openHub(connector.dataDir(), hubOptions(connector));
  if (!opened) {
    connector.hub.serveReadOnly(connector.dataDir(), opened.error());
    return fail(opened.error());
  }
  connector.hub = std::move(*opened);
  return {};
}

void stopStoreGateway(Connector& connector) {
  // The reopen first (it starts the loops), then the loops, then the snapshots still being
  // built: their pages and finishes then find them closed.
  if (connector.hubReopen) connector.hubReopen->stop();
  if (connector.gateway) {
    connector.gateway->stop();
    connector.gateway->abortSnapshots();
  }
  // The handles stay in place, closed, for whatever still holds them.
  if (connector.hub.catalog()) (void)connector.hub.catalog()->Close();
  if (connector.hub.store()) (void)connector.hub.store()->Close();
}

}  // namespace scanlume::connector
