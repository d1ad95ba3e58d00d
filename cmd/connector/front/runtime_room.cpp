// The runtime room (cmd/connector/runtime): its routes and the runtime sync's loop.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/runtime/asset_routes.h"
#include "cmd/connector/runtime/local_urls.h"
#include "cmd/connector/runtime/routes.h"

namespace scanlume::connector {

void registerRuntimeRoutes(Connector& connector) {
  // The closure below keeps a reference to the registry and reads it anew each time the status
  // asks, so the connector must outlive it.
  terminals::DeviceRegistry& devices = connector.devices;
  // The present Agent terminals for the runtime status; an unreadable registry shows none.
  connector.runtimeState.onlineDevices = [&devices] {
    json::Array list;
    auto online = terminals::onlineAgentDevices(devices);
    if (!online) return list;
    for (const terminals::DeviceRecord& device : *online) list.push_back(json::encode(device));
    return list;
  };
  runtime::registerRoutes(connector.router, {.dataDir = connector.dataDir(),
                                             .config = &connector.configStore,
                                             .state = &connector.runtimeState,
                                             .port = connector.listenPort()});
  runtime::registerAssetRoutes(connector.router, {.dataDir = connector.dataDir(),
                                                  .clock = &connector.clock(),
                                                  .config = &connector.configStore});
}

// Must run before the terminal routes are registered, since they copy the runtimeSync pointer set
// here.
void startRuntimeSync(Connector& connector) {
  runtime::SyncContext context;
  context.dataDir = connector.dataDir();
  context.clock = &connector.clock();
  context.config = &connector.configStore;
  context.devices = &connector.devices;
  context.bootstraps = &connector.bootstraps;
  // The port is copied in, but the URLs are worked out on each call, so they can follow a change
  // of the machine's addresses.
  context.localURLs = [port = connector.listenPort()] { return runtime::localURLs(port); };
  context.managerURL = connector.desktopManagerURL();
  connector.runtimeSync = std::make_unique<runtime::RuntimeSync>(std::move(context));
  // The sync object has to exist before this thread starts, as the loop runs on a borrowed pointer
  // to it. std::jthread passes in its own stop token; its destructor requests a stop and joins, so
  // a loop that ignored the token would hang the shutdown.
  connector.runtimeSyncLoop = std::jthread(
      [sync = connector.runtimeSync.get()](std::stop_token stop) { sync->runtimeSyncLoop(stop); });
}

}  // namespace scanlume::connector
