#pragma once

// Which 1C configuration the store chose and which one the 1C HTTP service serves, reduced to
// one comparable name.

#include <string>
#include <string_view>

namespace scanlume::catalogsync {

// The text trimmed, lower-cased and reduced to its letters and numbers, then mapped to one of
// ut103, retail23, retail30, ut11, shtrihm52, custom; any other name stays reduced.
std::string NormalizeConfiguration(std::string_view name);

}  // namespace scanlume::catalogsync
