#pragma once

// The addresses at which terminals on the store's network can reach the connector.

#include <string>
#include <vector>

namespace scanlume::runtime {

// "http://127.0.0.1:8096" first, then "http://<address>:8096" for each IPv4 address (the
// IPv4-mapped IPv6 form included) of each interface that is up and not a loopback interface,
// in the order the system lists them, each address once. Never empty.
std::vector<std::string> localURLs();

}  // namespace scanlume::runtime
