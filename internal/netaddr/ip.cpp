/*
 * Converts IP addresses between text, socket addresses and a single 16-byte form, and splits and
 * joins "host:port" texts. IPv4 input from either source goes through ipFromV4(), so isV4(),
 * isLoopback() and formatIP() can tell the families apart by the bytes alone.
 */
#include "internal/netaddr/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace scanlume::netaddr {

std::optional<IP> parseIP(std::string_view text) {
  const std::string copy(text);  // the parsers want a terminated text
  in_addr v4{};
  // inet_pton returns 1 only for a complete literal. It writes the bytes in network order, so they
  // can be copied as they stand.
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4, 4);
    return ipFromV4(bytes);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    IP ip{};
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

IP ipFromV4(const std::array<std::uint8_t, 4>& bytes) {
  IP ip{};
  ip[10] = ip[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), ip.begin() + 12);
  return ip;
}

// The family decides which structure is read, so the pointer must lead to a full sockaddr_in or
// sockaddr_in6. Port and zone are dropped.
std::optional<IP> ipOf(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return ipFromV4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    IP ip{};
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

std::string formatIP(const IP& ip) {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its closing zero.
  char text[INET6_ADDRSTRLEN] = {};
  if (isV4(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  }
  return text;
}

std::optional<std::string_view> splitHostPort(std::string_view address) {
  // Splits at the last colon: "::1:80" leaves the host "::1", refused below for its bare colons.
  // The port may be empty or not a number. The result is a view into the address, which must
  // outlive it.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so the host has at least two characters when the brackets are cut
    // off.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs brackets before its port
  }
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// Pass the host without brackets; one that already has them would get a second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace scanlume::netaddr
