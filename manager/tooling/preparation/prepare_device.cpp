#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/json/present_text.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/tooling/adb/adb_device_shell.h"
#include "manager/tooling/adb/configured_adb.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/adb/install.h"
#include "manager/tooling/deviceowner/device_owner.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/preparation/preparation.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDroidVncPackage = "net.christianbeier.droidvnc_ng";

// A component the preparation installs: its catalog key, the label of its install and its
// package.
struct Installable {
  std::string_view key;
  std::string label;
  std::string packageID;
  bool reinstallAllowed;
};

std::vector<Installable> installablesFor(const PreparationContext& context,
                                         std::string_view profile) {
  const AuthorisationContext& auth = context.tools.auth;
  // The Agent may be the Device Owner: an old build of it is never removed.
  std::vector<Installable> keys = {{kAgentKey, "Scanlume Agent", auth.adb.agentPackage, false},
                                   {kClientKey, "Scanlume Client", auth.clientPackage, true}};
  if (profile == kProfileCC600) {
    keys.push_back({kDroidVncKey, "DroidVNC-NG", std::string(kDroidVncPackage), true});
  }
  return keys;
}

std::optional<Component> catalogEntry(const ComponentCatalog& catalog, std::string_view key) {
  for (const Component& entry : catalog.components) {
    if (entry.key == key) return entry;
  }
  return std::nullopt;
}

// The adb path of the manager core's configuration, checked to be there. Read through the app
// disabling's client of the core, which carries the job's stop.
Result<fs::path> adbPathOf(const PreparationContext& context) {
  const AppsContext& apps = context.apps;
  auto config = RestartWait(apps.clock).core(apps.core, "GET", "/api/config", nullptr, apps.stop);
  if (!config) return fail(config.error());
  const fs::path path = configuredAdbPath(*config);
  if (path.empty()) return fail("ADB не найден. Нажмите индикатор ADB и выполните настройку");
  std::error_code error;
  if (!fs::exists(path, error) || error)
    return fail(fmt::format("adb.exe не найден: {}", path.string()));
  return path;
}

// The terminal's id: its Agent's when it reports one, else the Android ID.
std::string terminalID(const AdbKit& kit, const fs::path& adbPath, std::string_view serial) {
  std::string id = androidID(kit, adbPath, serial);
  const std::string agentID(text::trim(readAgentStatus(kit, adbPath, serial).device_id));
  return agentID.empty() ? id : agentID;
}

// The name the fleet gives the terminal, when it gives one: the central service's record first,
// the merged fleet's when the central service cannot be asked.
std::optional<std::string> fleetName(const FleetContext& fleet, std::string_view deviceID) {
  auto record = findCentralDevice(fleet, deviceID);
  if (!record) record = findFleetDevice(fleet, deviceID);
  if (!record || !*record) return std::nullopt;
  std::string name = json::presentText((*record)->find("name"));
  if (name.empty()) return std::nullopt;
  return name;
}

// One preparation as it goes: its parameters, what the terminal had before, and what has
// changed on it since (a change restarts the terminal at the end).
struct Preparation {
  const PreparationContext& context;
  Job& job;
  fs::path adbPath{};
  std::string serial{};
  std::string profile{};
  std::string serverURL{};
  std::string name{};
  std::string deviceID{};  // the terminal's id at the connector, once authorised
  std::vector<Installable> installables{};
  bool cc600 = false;
  bool update = false;  // prepared before: only what needs it is installed again
  bool changed = false;
  bool ownerNewlySet = false;

  const AdbKit& kit() const { return context.tools.auth.adb; }
  JobRegistry& jobs() const { return context.tools.auth.adb.jobs; }
};

// The parameters, then the device over adb and what it has already.
Result<DeviceProbe> connect(Preparation& prep, const PrepareRequest& request) {
  const PreparationContext& context = prep.context;
  auto adbPath = adbPathOf(context);
  if (!adbPath) return fail(adbPath.error());
  prep.adbPath = *adbPath;
  prep.profile = request.profile.empty() ? std::string(kProfileCC600) : request.profile;
  prep.cc600 = prep.profile == kProfileCC600;
  prep.serverURL = request.serverURL;
  if (text::trim(prep.serverURL).empty()) {
    auto address = context.tools.deviceServerURL();
    if (!address) return fail(address.error());
    prep.serverURL = *address;
  }
  prep.name = defaultDeviceName(request.deviceName, prep.serial);
  prep.jobs().detail(&prep.job, fmt::format("Параметры: profile={} server_url={} device_name={}",
                                            prep.profile, prep.serverURL, prep.name));
  prep.jobs().log(prep.job, "Подключение к устройству " + prep.serial);

  const AdbKit& kit = prep.kit();
  if (const CommandResult started =
          runCommand(kit.clock, 20s, prep.adbPath, {"start-server"}, kit.stop);
      started.error) {
    return fail(*started.error);
  }
  if (auto ready = waitForAdbDevice(kit, &prep.job, prep.adbPath, prep.serial, 45s); !ready) {
    return fail(ready.error());
  }
  auto probe = probeDevice(context.probe, prep.adbPath, prep.serial, prep.profile);
  if (!probe) return fail(probe.error());
  prep.update = probe->prepared;
  prep.jobs().log(prep.job, prep.update ? "Режим: проверка и обновление компонентов"
                                        : "Режим: первичная подготовка");
  return probe;
}

// The catalog entries of the components the terminal needs, each file fetched into the package
// cache unless it is there already.
Result<std::map<std::string_view, Component>> fetchComponents(Preparation& prep,
                                                              DeviceProbe& probe) {
  const RepairContext& tools = prep.context.tools;
  const ComponentCatalog catalog = tools.catalogs.loadCatalog(false, prep.kit().stop);
  prep.installables = installablesFor(prep.context, prep.profile);
  if (auto made = files::ensureDir(tools.packages.folder(), 0755); !made) {
    return fail(made.error());
  }
  std::map<std::string_view, Component> wanted;
  for (const Installable& item : prep.installables) {
    const bool needed =
        !prep.update || std::ranges::find(probe.needsUpdate, item.key) != probe.needsUpdate.end();
    const std::optional<Component> entry = catalogEntry(catalog, item.key);
    const std::string label = entry && !entry->label.empty() ? entry->label : item.label;
    if (!needed) {
      prep.jobs().log(prep.job, fmt::format("{} {} — актуально, пропуск", label,
                                            probe.versions[std::string(item.key)]));
      continue;
    }
    if (!entry || !entry->available) return fail(fmt::format("{} не загружен на сервер", label));
    if (!entry->local_ok) {
      prep.jobs().log(prep.job, fmt::format("Актуализация {} {}", label, entry->version));
      if (auto fetched = downloadVerifiedFile(tools.downloads, entry->url,
                                              tools.packages.componentPath(item.key), entry->sha256,
                                              entry->size);
          !fetched) {
        return fail(fetched.error());
      }
    }
    wanted.emplace(item.key, *entry);
  }
  return wanted;
}

// The Agent first, then (on a CC600) the Agent as Device Owner, then the other components and
// the DroidVNC-NG set-up.
Result<void> installAndOwn(Preparation& prep, const std::map<std::string_view, Component>& wanted) {
  const RepairContext& tools = prep.context.tools;
  const AdbKit& kit = prep.kit();
  const auto install = [&](const Installable& item) -> Result<void> {
    const auto entry = wanted.find(item.key);
    if (entry == wanted.end()) return {};
    prep.changed = true;
    return installApk(kit, prep.job, prep.adbPath, prep.serial,
                      {.apkPath = tools.packages.componentPath(item.key),
                       .label = item.label,
                       .packageID = item.packageID,
                       .wantedVersion = entry->second.version,
                       .reinstallAllowed = item.reinstallAllowed});
  };
  if (auto agent = install(prep.installables[0]); !agent) return agent;

  AdbDeviceShell device(kit, prep.adbPath, prep.serial, &prep.job);
  if (prep.cc600) {
    auto owner = ensureDeviceOwner(device, kit.agentPackage);
    if (!owner) return fail(owner.error());
    prep.ownerNewlySet = *owner;
    prep.changed = prep.changed || prep.ownerNewlySet;
  }
  for (std::size_t i = 1; i < prep.installables.size(); ++i) {
    if (auto installed = install(prep.installables[i]); !installed) return installed;
  }
  if (prep.cc600) {
    auto vnc = configureDroidVnc(prep.context.vnc, device);
    if (!vnc) return fail(vnc.error());
    prep.changed = prep.changed || *vnc;
  }
  return {};
}

// The Agent answering, the asked name, the scanner's set-up, then the terminal authorised under
// the fleet's name for it and (on a CC600) the extra apps disabled.
Result<void> nameAndAuthorise(Preparation& prep) {
  const PreparationContext& context = prep.context;
  const AdbKit& kit = prep.kit();
  if (auto responds = checkAgentResponds(context, prep.job, prep.adbPath, prep.serial); !responds) {
    return responds;
  }
  if (auto ready = waitForAdbDevice(kit, &prep.job, prep.adbPath, prep.serial, 60s); !ready) {
    return ready;
  }
  if (auto named = setDeviceName(context, prep.job, prep.adbPath, prep.serial, prep.name); !named) {
    return named;
  }
  if (prep.cc600 && (!prep.update || prep.ownerNewlySet)) {
    if (auto scanner = configureDataWedge(context, prep.job, prep.adbPath, prep.serial); !scanner) {
      return scanner;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (auto ready = waitForAdbDevice(kit, &prep.job, prep.adbPath, prep.serial, 60s); !ready) {
      return ready;
    }
  }

  const AuthorisationContext& auth = context.tools.auth;
  prep.deviceID = terminalID(kit, prep.adbPath, prep.serial);
  // The Agent already has the asked name; the fleet's name wins from here on.
  if (auto named = fleetName(auth.fleet, prep.deviceID)) prep.name = *named;
  if (auto authorised = authoriseForPreparation(
          auth, prep.job, prep.adbPath, prep.serial,
          {.serverURL = prep.serverURL, .name = prep.name, .deviceID = prep.deviceID});
      !authorised) {
    return authorised;
  }
  if (prep.cc600) {
    auto disabled = disableExtraApps(context.apps, prep.job, prep.serial);
    if (!disabled) return fail(disabled.error().wrap("отключение лишних приложений"));
    prep.changed = prep.changed || *disabled;
  }
  return {};
}

// A terminal that changed restarts, and is checked once it is back.
Result<void> rebootAndVerify(const Preparation& prep) {
  if (!prep.changed) {
    prep.jobs().log(prep.job, "Компоненты актуальны — установка и перезагрузка не требуются");
    return {};
  }
  prep.jobs().log(prep.job, "Перезагрузка устройства для применения изменений");
  // What the connector hears after the reboot is measured against what it had heard before it,
  // on this computer's clock.
  const std::optional<DeviceRecord> beforeReboot = connectorRecord(prep.context, prep.deviceID);
  adbDevice(prep.kit(), 10s, prep.adbPath, prep.serial, {"reboot"});
  return verifyAfterReboot(prep.context, prep.job, prep.adbPath, prep.serial, prep.serverURL,
                           prep.deviceID, beforeReboot);
}

}  // namespace

Result<void> prepareDevice(const PreparationContext& context, Job& job,
                           const PrepareRequest& request) {
  Preparation prep{.context = context, .job = job, .serial = text::trimmed(request.serial)};
  auto probe = connect(prep, request);
  if (!probe) return fail(probe.error());
  auto wanted = fetchComponents(prep, *probe);
  if (!wanted) return fail(wanted.error());
  if (auto installed = installAndOwn(prep, *wanted); !installed) return installed;
  if (auto authorised = nameAndAuthorise(prep); !authorised) return authorised;
  return rebootAndVerify(prep);
}

}  // namespace scanlume::manager
