#pragma once

// The desktop manager's data folder: always "Scanlume Connector" under the machine-wide
// application data folder ($ProgramData), never SCANLUME_CONNECTOR_DATA; the service supervisor
// hands the other programs this same folder. The paths are pure: nothing is created here.

#include <filesystem>

namespace scanlume::manager {

struct DataFolder {
  std::filesystem::path root;

  // $ProgramData joined with "Scanlume Connector".
  static DataFolder fromEnvironment();

  [[nodiscard]] std::filesystem::path eventLog() const { return root / "manager-events.log"; }
  [[nodiscard]] std::filesystem::path packages() const { return root / "packages"; }
  // Written by the manager core at each of its starts; read here at every use.
  [[nodiscard]] std::filesystem::path coreToken() const {
    return root / "manager-core-session.token";
  }
  [[nodiscard]] std::filesystem::path theme() const { return root / "manager-theme.txt"; }
  // The installation's configuration, shared with the connector and the manager core.
  [[nodiscard]] std::filesystem::path config() const { return root / "config.json"; }
};

}  // namespace scanlume::manager
