/*
 * Binds /api/job to a handler over the job registry and core proxy.
 */
#include "manager/front/rooms.h"
#include "manager/shell/data/job_route.h"

namespace scanlume::manager {

void registerJobRoutes(Manager& manager) {
  manager.router.handle("/api/job", jobRoute(manager.jobs, manager.proxy.handler()));
}

}  // namespace scanlume::manager
