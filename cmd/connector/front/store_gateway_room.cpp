// The store gateway room (cmd/connector/storegateway): its start opens the DataHub; its routes
// answer from the stub until they are built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "cmd/connector/storegateway/hub.h"

namespace scanlume::connector {

void registerStoreGatewayRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/api/store-gateway/v1/"});
}

Status startStoreGateway() { return storegateway::startStoreGateway(); }

}  // namespace scanlume::connector
