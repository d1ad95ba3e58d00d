/*
 * Answers the packages path and its apply, snapshot and restore paths with 501 through
 * registerNotBuilt.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerPackageRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/packages", "/api/packages/apply", "/api/packages/snapshot",
                            "/api/packages/restore"});
}

}  // namespace scanlume::managercore
