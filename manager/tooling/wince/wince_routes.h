#pragma once

// The MK500 (Windows CE) terminal on this computer, for the page: /api/wince/status (what
// Windows Mobile Device Center and the helper see), /api/wince/name (a new name saved at the
// central service, then written to the terminal), /api/wince/install-wmdc (Windows Mobile
// Device Center installed elevated from verified packages), /api/wince/deploy (the deployment
// job) and /api/wince/open-cerhost (the remote-display window; the connector calls it too,
// with the manager core's token, which the guard admits).
//
//   WinceTools tools({.helper = folder / "scanlume-wince-helper", .clock = clock, ...});
//   registerWinceRoutes(router, tools);

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"
#include "internal/json/value.h"
#include "internal/settings/settings.h"
#include "internal/sync/mutex.h"
#include "manager/components/component.h"
#include "manager/shell/clients/clients.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/data/jobs.h"
#include "manager/tooling/deviceconfig/device_config.h"
#include "manager/tooling/wince/cerhost.h"
#include "manager/tooling/wince/inspection.h"

namespace scanlume::manager {

struct WinceContext {
  // The helper program beside the manager's own (winceHelperPath).
  std::filesystem::path helper;
  clock::Clock& clock;
  ServiceClients& services;
  CoreClient& core;
  JobRegistry& jobs;
  EventLog& events;
  // The package cache's folder, and its file of a component key.
  std::filesystem::path packages;
  std::function<std::filesystem::path(std::string_view key)> componentPath;
  // The component catalog; `force` loads it afresh.
  std::function<ComponentCatalog(bool force)> loadCatalog;
  // The merged fleet record of a device id; none when the fleet does not know it.
  std::function<std::optional<json::Value>(std::string_view deviceId)> findFleetDevice;
  // The store's device configuration (fetchDeviceConfig).
  std::function<Result<DeviceConfig>()> deviceConfig;
  // The PIN written when there is no store configuration.
  std::string defaultVncPassword;
  // The Windows tool folder (sc.exe, tasklist.exe, taskkill.exe), and Windows PowerShell, which
  // starts the elevated WMDC installation.
  std::filesystem::path windowsTools;
  std::filesystem::path powershell;
  // Where the helper keeps the terminal's files before a deployment changes them.
  std::filesystem::path backupRoot;
  // Raises a window of one of the processes; whether there was one.
  std::function<bool(std::span<const pid_t>)> activateWindow;
};

class WinceTools {
 public:
  explicit WinceTools(WinceContext context)
      : c_(std::move(context)),
        inspector_(c_.helper, c_.clock),
        cerhost_(c_.clock, c_.windowsTools, c_.activateWindow) {}
  // Stops and joins the registry's tasks: a deployment's uses this object.
  ~WinceTools() { c_.jobs.tasks().stopAndJoin(); }
  WinceTools(const WinceTools&) = delete;
  WinceTools& operator=(const WinceTools&) = delete;

  const WinceContext& context() const { return c_; }
  WinceInspector& inspector() { return inspector_; }
  CeRHostOpener& cerhost() { return cerhost_; }
  // Held for a whole WMDC installation: two would share the one result file, so a second is
  // refused while one runs.
  sync::Mutex& wmdcInstall() { return wmdcInstall_; }

 private:
  WinceContext c_;
  WinceInspector inspector_;
  CeRHostOpener cerhost_;
  sync::Mutex wmdcInstall_;
};

// The helper beside the running program: "scanlume-wince-helper" (".exe" on Windows); a bare
// name when the program's own folder is unknown.
std::filesystem::path winceHelperPath();

void registerWinceRoutes(httpserver::Router& router, WinceTools& tools);

}  // namespace scanlume::manager
