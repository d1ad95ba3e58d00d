/*
 * Puts the fleet view, the client update and terminal naming on the router. Starting and stopping
 * an update use the same route builder and differ only in the connector path given to it.
 */
#include "manager/front/rooms.h"
#include "manager/tooling/fleet/fleet_routes.h"

namespace scanlume::manager {

void registerDeviceToolRoutes(Manager& manager) {
  manager.router.handle("/api/fleet/status", fleetStatusRoute(manager.fleet));
  manager.router.handle(
      "/api/fleet/client-update/start",
      fleetClientUpdateRoute(manager.fleet, "/api/connector/manager/fleet/client-update/start"));
  manager.router.handle(
      "/api/fleet/client-update/stop",
      fleetClientUpdateRoute(manager.fleet, "/api/connector/manager/fleet/client-update/stop"));
  manager.router.handle("/api/device/name", deviceNameRoute(manager.naming));
}

}  // namespace scanlume::manager
