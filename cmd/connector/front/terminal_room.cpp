// The terminal room (cmd/connector/terminals): its routes on the connector's router. Routes of
// the room that are not built yet still answer from the stub.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "cmd/connector/terminals/routes.h"

namespace scanlume::connector {

void registerTerminalRoutes(Connector& connector) {
  terminals::TerminalContext context;
  context.dataDir = connector.dataDir();
  context.devices = &connector.devices;
  // The runtime sync is not built yet; without it an activation has nothing to report, which
  // is what the sync itself does while the installation has no token.
  context.runtimeSync = {};
  terminals::registerTerminalRoutes(connector.router, std::move(context));
  registerNotBuilt(connector.router,
                   {"/api/device/heartbeat", "/api/device/transport", "/api/local/devices",
                    "/api/local/device/pending", "/api/local/device/claim-pending",
                    "/api/local/device/provisioning-info", "/api/local/device/arm-provisioning",
                    "/api/local/device/name"});
}

void startLANDiscovery(Connector& connector) {
  connector.lanDiscovery = std::make_unique<terminals::LanDiscovery>(
      connector.devices, connector.pending, connector.lanDiscoveryOptions());
  // A failure is logged by the task's start; the connector runs on without discovery.
  (void)connector.lanDiscovery->start();
}

}  // namespace scanlume::connector
