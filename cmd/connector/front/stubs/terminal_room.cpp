// Stand-in for the terminal room (cmd/connector/terminals) until its routes are wired in.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"

namespace scanlume::connector {

void registerTerminalRoutes(httpserver::Router& router) {
  // The nine /api/local/ paths are also named in guardLoopbackRoutes. Change a path in both places
  // together, or its guard no longer matches.
  registerNotBuilt(
      router,
      {"/api/device/logout", "/api/device/name", "/api/device/heartbeat", "/api/device/transport",
       "/api/cc600/update-file/Scanlume.apk", "/api/client-log", "/api/device/auth",
       "/api/device/bootstrap/exchange", "/api/local/devices", "/api/local/device/pending",
       "/api/local/device/claim-pending", "/api/local/device/provisioning-info",
       "/api/local/device/arm-provisioning", "/api/local/device/name", "/api/local/device/activate",
       "/api/local/device/network", "/api/local/device/vnc"});
}

// Opens no socket and starts no task, so start-up can call it at no cost.
void startLANDiscovery() {}

}  // namespace scanlume::connector
