/*
 * Answers the source paths and the delivery integration bootstrap with 501 through
 * registerNotBuilt, without using the core.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerSourceRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/source", "/api/source/bootstrap", "/api/source/price-types",
                            "/api/delivery/integration-bootstrap"});
}

}  // namespace scanlume::managercore
