// The store gateway room (cmd/connector/storegateway): its start opens the DataHub, its routes
// serve the store's 1C system under /api/store-gateway/v1/ and start the gateway's background
// work over the DataHub, and its stop ends that work and closes what the start opened.
#include "cmd/connector/front/rooms.h"
#include "internal/json/json.h"

namespace scanlume::connector {

void registerStoreGatewayRoutes(Connector& connector) {
  storegateway::GatewayContext context;
  context.dataDir = connector.dataDir();
  context.clock = &connector.clock();
  context.hub = &connector.hub;
  context.pairingLimiter = &connector.pairingLimiter;
  context.loadConfig = [&store = connector.configStore] { return store.load(); };
  connector.gateway = std::make_unique<storegateway::Gateway>(std::move(context));
  connector.gateway->registerRoutes(connector.router);
  if (connector.hub.store) connector.gateway->start();
}

Result<void> startStoreGateway(Connector& connector) {
  storegateway::HubOptions options;
  options.clock = &connector.clock();
  options.loadConfig = [&store = connector.configStore] { return store.load(); };
  auto hub = storegateway::openHub(connector.dataDir(), std::move(options));
  if (!hub) return fail(hub.error());
  connector.hub = std::move(*hub);
  managerstore::ManagerStore* store = connector.hub.store.get();
  catalogdb::CatalogStore* catalog = connector.hub.catalog.get();
  connector.runtimeState.dataHubStatus = [store, catalog]() -> Result<json::Value> {
    auto status = storegateway::hubStatus(*store, catalog);
    if (!status) return fail(status.error());
    return json::encode(*status);
  };
  return {};
}

void stopStoreGateway(Connector& connector) {
  // The loops first, then the snapshots still being built: their pages and finishes then find
  // them closed.
  if (connector.gateway) {
    connector.gateway->stop();
    connector.gateway->abortSnapshots();
  }
  // The handles stay in place, closed, for whatever still holds them.
  if (connector.hub.catalog) (void)connector.hub.catalog->Close();
  if (connector.hub.store) (void)connector.hub.store->Close();
}

}  // namespace scanlume::connector
