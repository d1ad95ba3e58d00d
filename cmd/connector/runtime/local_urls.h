#pragma once

// The addresses at which terminals on the store's network can reach the connector.

#include <string>
#include <string_view>
#include <vector>

namespace scanlume::runtime {

// "http://127.0.0.1:<port>" first, then "http://<address>:<port>" for each IPv4 address (the
// IPv4-mapped IPv6 form included) of each interface that is up and not a loopback interface,
// in the order the system lists them, each address once. Never empty. `port` is the one the
// connector listens on, 8096 unless its listen address says otherwise.
std::vector<std::string> localURLs(std::string_view port);

}  // namespace scanlume::runtime
