#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerPageRoutes(Manager& manager) {
  manager.router.handle("/", pageRoute(manager.page));
  // Outside /api/ as far as the guard is concerned: the page route's 404, not a redirect.
  manager.router.handle("/api", pageRoute(manager.page));
  manager.router.handle("/api/manager/logs", managerLogsRoute(manager.events));
}

}  // namespace scanlume::manager
