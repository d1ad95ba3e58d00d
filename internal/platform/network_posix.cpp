/*
 * Walks the system's interface list, filters the entries by their flags and turns each remaining
 * address into dotted text, dropping those with no IPv4 form. An interface with several addresses
 * has an entry for each, so it can add several strings.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "internal/platform/network.h"

namespace scanlume::platform {

namespace {

// The dotted form of an IPv4 address, or of the IPv4 address inside ::ffff:a.b.c.d.
std::optional<std::string> dottedIPv4(const sockaddr* address) {
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    // The last four of the sixteen bytes are the IPv4 address, already in the network order
    // inet_ntop expects.
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  } else {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::vector<std::string> interfaceIPv4Addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address, and dottedIPv4 reads the family through this pointer without
    // checking it.
    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (auto dotted = dottedIPv4(entry->ifa_addr)) addresses.push_back(std::move(*dotted));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace scanlume::platform
