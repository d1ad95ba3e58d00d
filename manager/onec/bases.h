#pragma once

// The information bases the 1C client on this computer already knows, from its list files
// (ibases.v8i) in the usual per-user and all-users folders, for the page's base chooser. The
// files belong to the 1C client: they are read afresh on every call and never written.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"

namespace scanlume::manager::onec {

struct OneCBase {
  std::string name;
  // "File", "Server" or "IBName".
  std::string connection_type;
  // The base's folder, "server\base" or the base's name, by type.
  std::string connection_value;
  // The list file the base was found in.
  std::string source_path;

  friend bool operator==(const OneCBase&, const OneCBase&) = default;
  [[nodiscard]] json::Value toJSON() const;
};

// The bases of one list file, in file order.
std::vector<OneCBase> parseIBases(std::string_view content, const std::string& path);

struct BaseList {
  std::vector<OneCBase> bases;
  std::vector<std::string> warnings;
};

// Reads an environment variable: its value, empty when unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;
// The process's own environment.
std::string processVariable(std::string_view name);

// Every list file under APPDATA, LOCALAPPDATA, ProgramData and ALLUSERSPROFILE (1C\1CEStart and
// 1C\1Cv8 beneath each), read in that order; bases de-duplicated across files and sorted by
// name. A missing file is skipped; one that cannot be read adds a warning.
BaseList listOneCBases(const EnvironmentLookup& environment = processVariable);

}  // namespace scanlume::manager::onec
