/*
 * Puts the component list, the component sync and the manager's own update on its router. List and
 * sync work from the same catalogs, and the sync also gets the packages, the core and a
 * downloader. The update's check, preference, install and status routes share one selfUpdate
 * object.
 */
#include "manager/components/routes.h"
#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerComponentRoutes(Manager& manager) {
  manager.router.handle("/api/components", componentsRoute(manager.catalogs));
  manager.router.handle(
      "/api/components/sync",
      componentsSyncRoute({.catalogs = manager.catalogs,
                           .packages = manager.packages,
                           .core = manager.core,
                           .downloads = {manager.http, manager.core, manager.clock()}}));
}

void registerUpdateRoutes(Manager& manager) {
  manager.router.handle("/api/manager-update/check", manager.selfUpdate.checkRoute());
  manager.router.handle("/api/manager-update/preference", manager.selfUpdate.preferenceRoute());
  manager.router.handle("/api/manager-update/install", manager.selfUpdate.installRoute());
  manager.router.handle("/api/manager-update/status", manager.selfUpdate.statusRoute());
}

}  // namespace scanlume::manager
