// Stand-in for the store gateway room (cmd/connector/storegateway) until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"

namespace scanlume::connector {

void registerStoreGatewayRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/api/store-gateway/v1/"});
}

Status startStoreGateway() {
  return {};
}

}  // namespace scanlume::connector
