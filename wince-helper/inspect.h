#pragma once

// What is installed on the connected terminal, and the settings sync that names it.

#include <string>

#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "wince-helper/console.h"
#include "wince-helper/options.h"
#include "wince-helper/remote_files.h"

namespace scanlume::wince {

struct InspectResult {
  bool ok = true;
  bool connected = true;
  std::string device_id;
  std::string device_name;
  std::string app_version;
  std::string updater_version;
  std::string install_dir;
  std::string ini_path;
  bool cerdisp_present = false;
  bool agent_autostart = false;
  std::string agent_log_tail;
  std::string detail;

  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &InspectResult::ok),
                        json::field("connected", &InspectResult::connected),
                        json::field("device_id", &InspectResult::device_id),
                        json::field("device_name", &InspectResult::device_name),
                        json::field("app_version", &InspectResult::app_version),
                        json::field("updater_version", &InspectResult::updater_version),
                        json::field("install_dir", &InspectResult::install_dir),
                        json::field("ini_path", &InspectResult::ini_path),
                        json::field("cerdisp_present", &InspectResult::cerdisp_present),
                        json::field("agent_autostart", &InspectResult::agent_autostart),
                        json::field("agent_log_tail", &InspectResult::agent_log_tail),
                        json::field("detail", &InspectResult::detail));
  }
};

// Never fails: what cannot be read counts as empty.
InspectResult runInspect(RemoteFiles& files);

// The trimmed content of a version file; the version every installed program has at least
// ("31.5") when that is empty or unreadable and the program is there; else empty.
std::string installedVersion(RemoteFiles& files, std::string_view versionFile,
                             std::string_view program);

// Writes the name, PIN and voice switch into the settings file and asks the application to
// restart.
Result<void> runSyncSettings(RemoteFiles& files, const Options& options, Console& console);

}  // namespace scanlume::wince
