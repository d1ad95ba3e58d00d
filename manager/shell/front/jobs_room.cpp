/*
 * Binds /api/job to the manager's jobs; the handler passed along with them answers 501
 * "not_implemented" whenever jobRoute calls it.
 */
#include "manager/shell/data/job_route.h"
#include "manager/shell/front/rooms.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

void registerJobRoutes(Manager& manager) {
  manager.router.handle(
      "/api/job", jobRoute(manager.jobs, [](httpserver::Request&, httpserver::ResponseWriter& w) {
        writeFailure(w, 501, "not_implemented");
      }));
}

}  // namespace scanlume::manager
