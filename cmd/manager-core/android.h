#pragma once

// What the rest of the core uses of the Android tools.

#include <string_view>

#include "cmd/manager-core/core.h"

namespace scanlume::managercore {

// An adb program is found for the configured path and runs "version" successfully.
bool adbWorks(const Core& core, std::string_view configuredPath);

}  // namespace scanlume::managercore
