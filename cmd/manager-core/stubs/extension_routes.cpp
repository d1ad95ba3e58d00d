/*
 * Answers the extension list path and the download path with 501 through registerNotBuilt.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerExtensionRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/extensions", "/api/extensions/download"});
}

}  // namespace scanlume::managercore
