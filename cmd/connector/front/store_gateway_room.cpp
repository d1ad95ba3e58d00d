// The store gateway room (cmd/connector/storegateway): its start opens the DataHub; its routes
// answer from the stub until they are built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "internal/json/json.h"

namespace scanlume::connector {

void registerStoreGatewayRoutes(Connector& connector) {
  registerNotBuilt(connector.router, {"/api/store-gateway/v1/"});
}

Result<void> startStoreGateway(Connector& connector) {
  storegateway::HubOptions options;
  options.clock = &connector.clock();
  auto hub = storegateway::openHub(connector.dataDir(), std::move(options));
  if (!hub) return fail(hub.error());
  connector.hub = std::move(*hub);
  managerstore::ManagerStore* store = connector.hub.store.get();
  connector.runtimeState.dataHubStatus = [store]() -> Result<json::Value> {
    auto status = store->Status();
    if (!status) return fail(status.error());
    return json::encode(*status);
  };
  return {};
}

}  // namespace scanlume::connector
