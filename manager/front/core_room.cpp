/*
 * Sends /api/ calls without a route of their own to the proxy.
 */
#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerCoreRoutes(Manager& manager) {
  manager.router.handle("/api/", manager.proxy.handler());
}

}  // namespace scanlume::manager
