#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/tooling/adb/adb_device_shell.h"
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

bool placeholder(std::string_view text) {
  return text.empty() || text == "<nil>";
}

// The adb path of the manager core's configuration, checked to be there.
Result<fs::path> adbPathOf(const PreparationContext& context) {
  auto config = context.tools.core("GET", "/api/config", nullptr);
  if (!config) return fail(config.error());
  const std::string path(text::trim(json::defaultText(config->find("adb_path"))));
  if (placeholder(path)) return fail("ADB не найден. Нажмите индикатор ADB и выполните настройку");
  std::error_code error;
  if (!fs::exists(path, error) || error) return fail(fmt::format("adb.exe не найден: {}", path));
  return fs::path(path);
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
  const std::string name(text::trim(recordText(**record, "name")));
  if (placeholder(name)) return std::nullopt;
  return name;
}

}  // namespace

Result<void> prepareDevice(const PreparationContext& context, Job& job,
                           const PrepareRequest& request) {
  const RepairContext& tools = context.tools;
  const AuthorisationContext& auth = tools.auth;
  const AdbKit& kit = auth.adb;
  JobRegistry& jobs = kit.jobs;
  const std::string serial(text::trim(request.serial));

  auto adbPath = adbPathOf(context);
  if (!adbPath) return fail(adbPath.error());
  const std::string profile =
      request.profile.empty() ? std::string(kProfileCC600) : request.profile;
  const bool cc600 = profile == kProfileCC600;
  std::string serverURL = request.serverURL;
  if (text::trim(serverURL).empty()) {
    auto address = tools.deviceServerURL();
    if (!address) return fail(address.error());
    serverURL = *address;
  }
  std::string name = defaultDeviceName(request.deviceName, serial);
  jobs.detail(&job, fmt::format("Параметры: profile={} server_url={} device_name={}", profile,
                                serverURL, name));
  jobs.log(job, "Подключение к устройству " + serial);

  if (const CommandResult started = runCommand(kit.clock, 20s, *adbPath, {"start-server"});
      started.error) {
    return fail(*started.error);
  }
  if (auto ready = waitForAdbDevice(kit, &job, *adbPath, serial, 45s); !ready) return ready;

  auto probe = probeDevice(context.probe, *adbPath, serial, profile);
  if (!probe) return fail(probe.error());
  const bool update = probe->prepared;
  jobs.log(job,
           update ? "Режим: проверка и обновление компонентов" : "Режим: первичная подготовка");

  const ComponentCatalog catalog = tools.catalogs.loadCatalog(false);
  const std::vector<Installable> installables = installablesFor(context, profile);
  if (auto made = files::ensureDir(tools.packages.folder(), 0755); !made) {
    return fail(made.error());
  }

  std::map<std::string_view, Component> wanted;
  for (const Installable& item : installables) {
    const bool needed =
        !update || std::ranges::find(probe->needsUpdate, item.key) != probe->needsUpdate.end();
    const std::optional<Component> entry = catalogEntry(catalog, item.key);
    const std::string label = entry && !entry->label.empty() ? entry->label : item.label;
    if (!needed) {
      jobs.log(job, fmt::format("{} {} — актуально, пропуск", label,
                                probe->versions[std::string(item.key)]));
      continue;
    }
    if (!entry || !entry->available) return fail(fmt::format("{} не загружен на сервер", label));
    if (!entry->local_ok) {
      jobs.log(job, fmt::format("Актуализация {} {}", label, entry->version));
      if (auto fetched = downloadVerifiedFile(tools.downloads, entry->url,
                                              tools.packages.componentPath(item.key), entry->sha256,
                                              entry->size);
          !fetched) {
        return fetched;
      }
    }
    wanted.emplace(item.key, *entry);
  }

  bool changed = false;
  const auto install = [&](const Installable& item) -> Result<void> {
    const auto entry = wanted.find(item.key);
    if (entry == wanted.end()) return {};
    changed = true;
    return installApk(kit, job, *adbPath, serial,
                      {.apkPath = tools.packages.componentPath(item.key),
                       .label = item.label,
                       .packageID = item.packageID,
                       .wantedVersion = entry->second.version,
                       .reinstallAllowed = item.reinstallAllowed});
  };
  if (auto agent = install(installables[0]); !agent) return agent;

  AdbDeviceShell device(kit, *adbPath, serial, &job);
  bool ownerNewlySet = false;
  if (cc600) {
    auto owner = ensureDeviceOwner(device, kit.agentPackage);
    if (!owner) return fail(owner.error());
    ownerNewlySet = *owner;
    changed = changed || ownerNewlySet;
  }
  for (std::size_t i = 1; i < installables.size(); ++i) {
    if (auto installed = install(installables[i]); !installed) return installed;
  }
  if (cc600) {
    auto vnc = configureDroidVnc(context.vnc, device);
    if (!vnc) return fail(vnc.error());
    changed = changed || *vnc;
  }

  if (auto responds = checkAgentResponds(context, job, *adbPath, serial); !responds) {
    return responds;
  }
  if (auto ready = waitForAdbDevice(kit, &job, *adbPath, serial, 60s); !ready) return ready;
  if (auto named = setDeviceName(context, job, *adbPath, serial, name); !named) return named;
  if (cc600 && (!update || ownerNewlySet)) {
    if (auto scanner = configureDataWedge(context, job, *adbPath, serial); !scanner) {
      return scanner;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (auto ready = waitForAdbDevice(kit, &job, *adbPath, serial, 60s); !ready) return ready;
  }

  const std::string deviceID = terminalID(kit, *adbPath, serial);
  // The Agent already has the asked name; the fleet's name wins from here on.
  if (auto named = fleetName(auth.fleet, deviceID)) name = *named;
  if (auto authorised =
          authoriseForPreparation(auth, job, *adbPath, serial,
                                  {.serverURL = serverURL, .name = name, .deviceID = deviceID});
      !authorised) {
    return authorised;
  }
  if (cc600) {
    auto disabled = disableExtraApps(context.apps, job, serial);
    if (!disabled) return fail(disabled.error().wrap("отключение лишних приложений"));
    changed = changed || *disabled;
  }

  if (!changed) {
    jobs.log(job, "Компоненты актуальны — установка и перезагрузка не требуются");
    return {};
  }
  jobs.log(job, "Перезагрузка устройства для применения изменений");
  const std::int64_t rebootAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(kit.clock.now().time_since_epoch())
          .count();
  adbDevice(kit, 10s, *adbPath, serial, {"reboot"});
  return verifyAfterReboot(context, job, *adbPath, serial, serverURL, rebootAt);
}

}  // namespace scanlume::manager
