#pragma once

// The store's 1C extension catalog, kept by the cloud delivery service: its address for the
// store's 1C configuration and connection mode.

#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

// The catalog URL with "configuration", "connection_mode" and "modules" (the first module) set
// in its query, each trimmed and lower-cased and only when not blank; the query comes out
// sorted by name. A URL that does not parse is returned unchanged.
std::string extensionCatalogURL(std::string_view catalogURL, std::string_view configuration,
                                std::string_view connectionMode,
                                const std::vector<std::string>& modules);

}  // namespace scanlume::managercore
