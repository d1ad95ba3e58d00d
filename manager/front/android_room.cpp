/*
 * Answers /api/device/probe-v2 through the manager's probe, registered on the manager's shared
 * router.
 */
#include "manager/front/rooms.h"
#include "manager/tooling/probe/probe_device.h"

namespace scanlume::manager {

void registerAndroidRoutes(Manager& manager) {
  manager.router.handle("/api/device/probe-v2", deviceProbeRoute(manager.probe));
}

}  // namespace scanlume::manager
