// Stand-in for the product room (cmd/connector/products) until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"

namespace scanlume::connector {

void registerProductRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/api/internal/source-test", "/api/mk500/", "/api/product/"});
}

Status startCatalogWorker() {
  return {};
}

}  // namespace scanlume::connector
