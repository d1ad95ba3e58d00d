// The terminal room (cmd/connector/terminals): its routes on the connector's router and the LAN
// discovery task.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/terminals/routes.h"

namespace scanlume::connector {

void registerTerminalRoutes(Connector& connector) {
  terminals::TerminalContext context;
  context.dataDir = connector.dataDir();
  context.config = &connector.configStore;
  context.devices = &connector.devices;
  context.pending = &connector.pending;
  context.rebind = connector.lanDiscoveryOptions().rebind;
  context.bootstraps = &connector.bootstraps;
  // An activation or a claim reports the new terminal at once through the loop, which is
  // started before the routes are registered, and waits one exchange's time at most.
  context.runtimeSync = [sync = connector.runtimeSync.get()] { sync->runtimeSyncNow(); };
  terminals::registerTerminalRoutes(connector.router, std::move(context));
}

void startLANDiscovery(Connector& connector) {
  connector.lanDiscovery = std::make_unique<terminals::LanDiscovery>(
      connector.devices, connector.pending, connector.lanDiscoveryOptions());
  // A failure is logged by the task's start; the connector runs on without discovery.
  (void)connector.lanDiscovery->start();
}

}  // namespace scanlume::connector
