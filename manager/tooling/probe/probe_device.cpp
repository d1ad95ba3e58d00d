/*
 * Reads one terminal over adb into a ProbeFacts, then lets buildDeviceProbe judge it. The route
 * trims the query, asks the manager core for the adb path and calls probeDevice, giving each
 * failure its HTTP status. In probeDevice the wait for the device comes first, as the readers
 * after it use the same adb path and serial. The fleet lookup needs the device id read before it,
 * and the DroidVNC-NG decision needs the facts gathered by then.
 */
#include "manager/tooling/probe/probe_device.h"

#include <chrono>
#include <string>

#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"
#include "manager/tooling/adb/adb_device_shell.h"
#include "manager/tooling/adb/configured_adb.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/deviceowner/device_owner.h"
#include "manager/tooling/vnc/droidvnc_files.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keyed by component; if a key occurs twice in the catalog, the later version replaces the earlier
// one.
std::map<std::string, std::string> catalogTargets(ComponentCatalogs& catalogs,
                                                  const std::stop_token& stop) {
  std::map<std::string, std::string> targets;
  for (const Component& component : catalogs.loadCatalog(false, stop).components) {
    targets.insert_or_assign(component.key, std::string(text::trim(component.version)));
  }
  return targets;
}

}  // namespace

Result<DeviceProbe> probeDevice(const ProbeContext& context, const fs::path& adbPath,
                                std::string_view serial, std::string_view profile) {
  const AdbKit& kit = context.adb;
  // The one early return: trouble in a later step leaves its fact empty or becomes a warning.
  if (auto ready = waitForAdbDevice(kit, nullptr, adbPath, serial, 35s); !ready) {
    return fail(ready.error());
  }
  ProbeFacts facts{.serial = std::string(serial),
                   .profile = std::string(profile),
                   .targets = catalogTargets(context.catalogs, kit.stop)};
  facts.versions[std::string(kAgentKey)] =
      packageVersionRetry(kit, adbPath, serial, kit.agentPackage);
  facts.versions[std::string(kClientKey)] =
      packageVersionRetry(kit, adbPath, serial, context.clientPackage);
  facts.versions[std::string(kDroidVncKey)] =
      packageVersionRetry(kit, adbPath, serial, kDroidVncPackage);
  facts.androidID = androidID(kit, adbPath, serial);
  const AgentStatus status = readAgentStatus(kit, adbPath, serial);
  facts.agentDeviceID = status.device_id;
  facts.agentName = status.name;
  facts.agentServerURL = status.server_url;
  facts.agentTokenSet = status.token_set;

  AdbDeviceShell device(kit, adbPath, std::string(serial));
  // The Agent's own claim is enough; the device is asked only when the Agent does not make it.
  facts.deviceOwner =
      status.device_owner || deviceOwnerState(device, kit.agentPackage).agentIsOwner;

  // A view into `status`, which must outlive it. A blank Agent id falls back to the Android id.
  const std::string_view agentID = text::trim(status.device_id);
  const std::string deviceID = agentID.empty() ? facts.androidID : std::string(agentID);
  // A failed lookup and an unknown device both leave fleetRecord unset, and the probe goes on.
  if (auto record = findFleetDevice(context.fleet, deviceID); record && *record) {
    facts.fleetRecord = json::Value(**record);
  }

  // The decision sees the facts as they stand here, so a read moved below it would not count. A
  // failed set-up is kept as text for the judgement.
  if (probeSetsUpDroidVnc(facts)) {
    if (auto configured = configureDroidVnc(context.vnc, device); !configured) {
      facts.vncSetupError = configured.error().message;
    }
  }
  return buildDeviceProbe(facts);
}

// The handler keeps a reference to `context`, which must outlive it.
httpserver::Handler deviceProbeRoute(const ProbeContext& context) {
  return [&context](httpserver::Request& request, httpserver::ResponseWriter& w) {
    const std::string serial(text::trim(request.query("serial")));
    std::string profile(text::trim(request.query("profile")));
    if (profile.empty()) profile = kProfileCC600;
    if (serial.empty()) return writeFailure(w, 400, "устройство не выбрано");
    auto config = context.vnc.services.coreRequest("GET", "/api/config");
    if (!config) return writeFailure(w, 502, config.error().message);
    const std::filesystem::path adbPath = configuredAdbPath(*config);
    if (adbPath.empty()) return writeFailure(w, 400, "ADB не настроен");
    auto probe = probeDevice(context, adbPath, serial, profile);
    if (!probe) return writeFailure(w, 500, probe.error().message);
    writeReply(w, 200, json::Object{{"ok", true}, {"probe", deviceProbeJSON(*probe)}});
  };
}

}  // namespace scanlume::manager
