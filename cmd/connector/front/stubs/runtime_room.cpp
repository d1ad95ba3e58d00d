// The runtime room: its routes come from cmd/connector/runtime; the runtime sync is a stub
// until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/runtime/asset_routes.h"
#include "cmd/connector/runtime/routes.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::connector {

void registerRuntimeRoutes(Connector& connector) {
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
                                             .clock = &connector.clock(),
                                             .state = &connector.runtimeState});
  runtime::registerAssetRoutes(
      connector.router,
      {.dataDir = connector.dataDir(),
       .loadConfig =
           [&connector] {
             return runtimecfg::ConfigStore(connector.dataDir(), connector.clock()).load();
           },
       .clock = &connector.clock()});
}

void startRuntimeSync(Connector&) {}

}  // namespace scanlume::connector
