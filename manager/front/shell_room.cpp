/*
 * Adds three desktop helper paths to the router; of their handlers, just the log one is given
 * manager state, the events.
 */
#include "manager/front/rooms.h"
#include "manager/shell/services/shell_services.h"

namespace scanlume::manager {

void registerShellRoutes(Manager& manager) {
  manager.router.handle("/api/open-url", openURLRoute());
  manager.router.handle("/api/manager/log/open", openManagerLogRoute(manager.events));
  manager.router.handle("/api/ui/select-folder", selectFolderRoute());
}

}  // namespace scanlume::manager
