#pragma once

// The helper's report on the connected terminal: printed by its inspect command as one line of
// compact JSON in this key order, and read back by the desktop manager.

#include <string>

#include "internal/json/binding.h"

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

}  // namespace scanlume::wince
