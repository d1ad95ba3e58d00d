#pragma once

// Reading a USB-attached Android terminal for the probe: its apps' versions against the
// component catalog, the Agent's status, the Device Owner, the terminal's fleet record, and on a
// CC600 DroidVNC-NG set up when it is not yet (the probe is not free of effects). Judged by
// buildDeviceProbe (device_probe.h).
//
//   auto probe = probeDevice(manager.probe, adbPath, serial, "cc600");
//   if (probe && probe->prepared) ...   // an update of probe->needsUpdate

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "manager/components/catalog.h"
#include "manager/tooling/adb/adb_kit.h"
#include "manager/tooling/fleet/fleet.h"
#include "manager/tooling/probe/device_probe.h"
#include "manager/tooling/vnc/droidvnc_setup.h"

namespace scanlume::manager {

// What the probe uses: the ADB kit, the component catalog (its 60 s cache), the fleet view, and
// the DroidVNC-NG set-up (whose manager core also gives the route its adb_path).
struct ProbeContext {
  AdbKit adb;
  std::string clientPackage = adb::kClientPackage.value();
  ComponentCatalogs& catalogs;
  const FleetContext& fleet;
  DroidVncContext vnc;
};

// Waits up to 35 s for the device (its error is the only failure), then reads and judges it.
// `profile` is used as given ("cc600", "android_keyboard" or another).
Result<DeviceProbe> probeDevice(const ProbeContext& context, const std::filesystem::path& adbPath,
                                std::string_view serial, std::string_view profile);

// /api/device/probe-v2?serial=&profile= (any method): 200 {"ok": true, "probe": ...}; 400 without
// a serial or an adb path, 502 when the manager core's configuration cannot be read, 500 when the
// device does not come.
httpserver::Handler deviceProbeRoute(const ProbeContext& context);

}  // namespace scanlume::manager
