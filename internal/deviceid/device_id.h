#pragma once

// The system's one rule for telling that two terminal ids denote one terminal: the connector's
// registry and the desktop manager's fleet view both go by it. A terminal may report its id
// bare ("8f1c2a") or with a prefix of its kind ("cc600-agent-8f1c2a").

#include <string_view>

namespace scanlume::deviceid {

// The ids as given are equal, or one ends with "-" followed by the other. An empty id still
// matches nothing.
bool idsMatch(std::string_view a, std::string_view b);

// idsMatch of the two ids trimmed and lower-cased; a blank id matches nothing.
bool deviceIDMatches(std::string_view a, std::string_view b);

}  // namespace scanlume::deviceid
