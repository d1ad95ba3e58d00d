/*
 * Answers the configuration path with 501 through registerNotBuilt, leaving the core unused.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerConfigRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/config"});
}

}  // namespace scanlume::managercore
