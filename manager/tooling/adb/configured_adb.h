#pragma once

// The adb program as the manager core's configuration names it, for the routes and jobs that
// run adb on the core's word.

#include <filesystem>

#include "internal/json/value.h"

namespace scanlume::manager {

// The configuration's "adb_path", trimmed; empty when it names none.
std::filesystem::path configuredAdbPath(const json::Value& coreConfig);

}  // namespace scanlume::manager
