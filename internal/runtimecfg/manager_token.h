#pragma once

#include <string>
#include <string_view>

namespace scanlume::runtimecfg {

// The token with which the manager programs read and write at the central service: the
// lower-case hex SHA-256 of the shared prefix setting followed by the connector id. The central
// service derives it the same way.
std::string derivedManagerToken(std::string_view connectorID);

}  // namespace scanlume::runtimecfg
