#include "cmd/manager-core/android.h"
#include "cmd/manager-core/routes.h"
#include "cmd/manager-core/stubs/not_built.h"

namespace scanlume::managercore {

void registerAndroidRoutes(httpserver::Router& router, Core&) {
  registerNotBuilt(
      router, {"/api/adb/detect", "/api/adb/install", "/api/devices", "/api/device/status",
               "/api/diagnostics", "/api/packages", "/api/packages/apply", "/api/packages/snapshot",
               "/api/packages/restore"});
}

// Until the Android tools are built no adb program is found.
bool adbWorks(const Core&, std::string_view) {
  return false;
}

}  // namespace scanlume::managercore
