// The store gateway room (cmd/connector/storegateway): its start opens the DataHub; its routes
// answer from the stub until they are built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "cmd/connector/runtime/runtime_state.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/json/json.h"

namespace scanlume::connector {

void registerStoreGatewayRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/api/store-gateway/v1/"});
}

Result<void> startStoreGateway() {
  if (auto started = storegateway::startStoreGateway(); !started) return started;
  managerstore::ManagerStore* store = storegateway::hubStore();
  runtime::processRuntimeState().dataHubStatus = [store]() -> Result<json::Value> {
    auto status = store->Status();
    if (!status) return fail(status.error());
    return json::encode(*status);
  };
  return {};
}

}  // namespace scanlume::connector
