/*
 * Answers the data hub, source provider and fields, store gateway and settings backup paths with
 * 501 through registerNotBuilt; the core argument is not used.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerDataHubRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/data-hub/status", "/api/source/provider", "/api/source/fields",
                            "/api/store-gateway/pairing", "/api/store-gateway/clients/revoke",
                            "/api/settings/backup", "/api/settings/backup/run"});
}

}  // namespace scanlume::managercore
