/*
 * Unpacks the manager into the arguments of the four-parameter registerDeliveryRoutes, which does
 * the registration.
 */
#include "manager/delivery/routes.h"
#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerDeliveryRoutes(Manager& manager) {
  registerDeliveryRoutes(manager.router, manager.delivery, manager.core, manager.clock());
}

}  // namespace scanlume::manager
