/*
 * Answers the settings backup path and its run path with 501 through registerNotBuilt.
 */
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerBackupRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(router, {"/api/settings/backup", "/api/settings/backup/run"});
}

}  // namespace scanlume::managercore
