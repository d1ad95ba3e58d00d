// The runtime room: its routes come from cmd/connector/runtime; the runtime sync is a stub
// until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/runtime/asset_routes.h"
#include "cmd/connector/runtime/routes.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::connector {
namespace {

// The present Agent terminals for the runtime status; an unreadable registry shows none.
json::Array onlineAgents() {
  json::Array devices;
  auto online = terminals::onlineAgentDevices(terminals::connectorDevices());
  if (!online) return devices;
  for (const terminals::DeviceRecord& device : *online) devices.push_back(json::encode(device));
  return devices;
}

}  // namespace

void registerRuntimeRoutes(httpserver::Router& router) {
  runtime::RuntimeState& state = runtime::processRuntimeState();
  state.onlineDevices = onlineAgents;
  runtime::registerRoutes(router, state);
  runtime::registerAssetRoutes(
      router, {runtimecfg::DataDir(), runtimecfg::LoadConfig, &clock::systemClock()});
}

void startRuntimeSync() {}

}  // namespace scanlume::connector
