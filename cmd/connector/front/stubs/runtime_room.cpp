// The runtime room: its loopback routes come from cmd/connector/runtime; the public settings,
// the media files and the runtime sync answer from stubs until they are built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "cmd/connector/runtime/routes.h"
#include "cmd/connector/terminals/registry.h"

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
  registerNotBuilt(router, {"/api/public-settings", "/api/assets/"});
}

void startRuntimeSync() {}

}  // namespace scanlume::connector
