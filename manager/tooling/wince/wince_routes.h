#pragma once

// The MK500 (Windows CE) terminal on this computer, for the page: /api/wince/status (what
// Windows Mobile Device Center and the helper see), /api/wince/name (a new name saved at the
// central service, then written to the terminal) and /api/wince/open-cerhost (the
// remote-display window; the connector calls it too, with the manager core's token, which the
// guard admits).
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
#include "internal/httpserver/router.h"
#include "internal/json/value.h"
#include "internal/settings/settings.h"
#include "manager/tooling/clients/clients.h"
#include "manager/tooling/wince/cerhost.h"
#include "manager/tooling/wince/inspection.h"

namespace scanlume::manager {

// What the store's device configuration says about the terminal.
struct Mk500StoreSettings {
  // The store's remote-screen password, which is also the terminal's PIN.
  std::string vncPassword;
  bool voiceEnabled = false;
};

struct WinceContext {
  // The helper program beside the manager's own (winceHelperPath).
  std::filesystem::path helper;
  clock::Clock& clock;
  ServiceClients& services;
  // The package cache's file of a component key.
  std::function<std::filesystem::path(std::string_view key)> componentPath;
  // The merged fleet record of a device id; none when the fleet does not know it.
  std::function<std::optional<json::Value>(std::string_view deviceId)> findFleetDevice;
  // The store's device configuration; none when neither service gives one.
  std::function<std::optional<Mk500StoreSettings>()> storeSettings;
  // The PIN written when there is no store configuration.
  settings::Setting defaultVncPassword;
  // Raises a window of one of the processes; whether there was one.
  std::function<bool(std::span<const pid_t>)> activateWindow;
};

class WinceTools {
 public:
  explicit WinceTools(WinceContext context)
      : c_(std::move(context)),
        inspector_(c_.helper, c_.clock),
        cerhost_(c_.clock, c_.activateWindow) {}

  const WinceContext& context() const { return c_; }
  WinceInspector& inspector() { return inspector_; }
  CeRHostOpener& cerhost() { return cerhost_; }

 private:
  WinceContext c_;
  WinceInspector inspector_;
  CeRHostOpener cerhost_;
};

void registerWinceRoutes(httpserver::Router& router, WinceTools& tools);

}  // namespace scanlume::manager
