/*
 * Passes the manager's own router, delivery, core and clock to the four-argument overload.
 */
#include "manager/delivery/routes.h"
#include "manager/shell/front/rooms.h"

namespace scanlume::manager {

void registerDeliveryRoutes(Manager& manager) {
  registerDeliveryRoutes(manager.router, manager.delivery, manager.core, manager.clock());
}

}  // namespace scanlume::manager
