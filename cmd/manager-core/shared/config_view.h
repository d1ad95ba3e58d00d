#pragma once

// What the manager's page sees of the configuration: the settings as stored, with the
// passwords only as "set" flags.

#include <string_view>

#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// ConfigView: every key always present, in ascending order.
json::Value configView(const runtimecfg::RuntimeConfig& config);

// Trimmed and lower-cased equal, or both an HTTP mode ("ws" and "http" are one mode).
bool sameConnectionMode(std::string_view a, std::string_view b);

}  // namespace scanlume::managercore
