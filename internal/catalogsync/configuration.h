#pragma once

// Which 1C configuration the store chose and which one the 1C HTTP service serves, reduced to
// one comparable name, and the identity of the settings a synced catalog was built from.

#include <string>
#include <string_view>

#include "internal/api2/records.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::catalogsync {

// The text trimmed, lower-cased and reduced to its letters and numbers, then mapped to one of
// ut103, retail23, retail30, ut11, shtrihm52, custom; any other name stays reduced.
std::string NormalizeConfiguration(std::string_view name);

// The chosen configuration, normalised; "" when none is chosen.
std::string configuredConfiguration(const runtimecfg::RuntimeConfig& config);

// Passes when no configuration (or custom) is chosen, or the service reports the chosen one;
// otherwise fails with the Russian text shown to the store's staff.
Result<void> checkConfiguration(const runtimecfg::RuntimeConfig& config, const api2::Status& reply);

// 64 hex digits identifying what a catalog is built from: the API base URL, the user name, the
// service's source and configuration, the chosen configuration and the price types in use.
// The password takes no part.
std::string sourceKey(std::string_view baseURL, std::string_view source,
                      std::string_view configuration, const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::catalogsync
