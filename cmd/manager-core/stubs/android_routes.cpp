#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerAndroidRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(
      router, {"/api/adb/detect", "/api/adb/install", "/api/devices", "/api/device/status",
               "/api/diagnostics", "/api/packages", "/api/packages/apply", "/api/packages/snapshot",
               "/api/packages/restore"});
}

}  // namespace scanlume::managercore
