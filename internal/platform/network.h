#pragma once

// The computer's network addresses.

#include <string>
#include <vector>

namespace scanlume::platform {

// The dotted IPv4 addresses (the IPv4-mapped IPv6 form included) of every network interface
// that is up and is not a loopback interface, in the order the system lists them; repeats are
// kept. Empty when the interfaces cannot be listed.
std::vector<std::string> interfaceIPv4Addresses();

}  // namespace scanlume::platform
