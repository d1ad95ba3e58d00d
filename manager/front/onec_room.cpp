/*
 * Puts three 1C paths on the router; starting an install works with manager.oneC, opening one with
 * manager.jobs.
 */
#include "manager/front/rooms.h"
#include "manager/onec/routes.h"

namespace scanlume::manager {

void registerOneCRoutes(Manager& manager) {
  manager.router.handle("/api/1c/bases", onec::basesRoute());
  manager.router.handle("/api/1c/install/start", onec::installStartRoute(manager.oneC));
  manager.router.handle("/api/1c/install/open", onec::installOpenRoute(manager.jobs));
}

}  // namespace scanlume::manager
