/*
 * Forwards to the two-argument overload of the same name, without recursion.
 */
#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerWinceRoutes(Manager& manager) {
  registerWinceRoutes(manager.router, manager.wince);
}

}  // namespace scanlume::manager
