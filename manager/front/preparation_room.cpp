/*
 * Connects the install path to manager.preparations and the agent repair path to manager.repair,
 * each through its own handler.
 */
#include "manager/front/rooms.h"
#include "manager/tooling/preparation/preparation.h"
#include "manager/tooling/repair/agent_repair.h"

namespace scanlume::manager {

void registerPreparationRoutes(Manager& manager) {
  manager.router.handle("/api/install-v2", installRoute(manager.preparations));
  manager.router.handle("/api/device/agent-repair", agentRepairRoute(manager.repair));
}

}  // namespace scanlume::manager
