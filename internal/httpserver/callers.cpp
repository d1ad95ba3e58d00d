#include "internal/httpserver/callers.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace scanlume::httpserver {

namespace {

// Go's net.SplitHostPort: "host:port" or "[host]:port"; none when the text does not split.
std::optional<std::string_view> splitHost(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs brackets before its port
  }
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The address as 16 bytes (IPv4 in its IPv6-mapped form); none when it is no IP literal.
std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text) {
  const std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

bool isV4(const std::array<std::uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopbackIP(const std::array<std::uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

std::string_view stripBrackets(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

bool isLocalHostName(std::string_view host) {
  const auto bare = stripBrackets(splitHost(host).value_or(host));
  if (equalsIgnoreCase(bare, "localhost")) return true;
  // Only these spellings: another way to write a loopback address points at a page that
  // crafted its own Host.
  return bare == "127.0.0.1" || bare == "::1";
}

}  // namespace

std::string hostOfAddress(std::string_view address) {
  address = trimSpace(address);
  return std::string(splitHost(address).value_or(address));
}

std::string clientIP(const Request& request) {
  return hostOfAddress(request.remoteAddress);
}

bool isLoopbackAddress(std::string_view address) {
  const auto host = stripBrackets(splitHost(address).value_or(address));
  const auto ip = parseIP(host);
  return ip && isLoopbackIP(*ip);
}

bool isLANAddress(std::string_view text) {
  const auto parsed = parseIP(text);
  if (!parsed) return false;
  const auto& ip = *parsed;
  if (isLoopbackIP(ip)) return true;
  if (isV4(ip)) {
    const std::uint8_t a = ip[12], b = ip[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
  }
  return (ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);
}

bool isPrivateLANRequest(const Request& request) {
  return isLANAddress(stripBrackets(clientIP(request)));
}

bool isLoopbackRequest(const Request& request) {
  if (!isLoopbackAddress(request.remoteAddress)) return false;
  if (request.headers.has("Origin")) return false;
  if (const std::string* site = request.headers.find("Sec-Fetch-Site");
      site && !equalsIgnoreCase(trimSpace(*site), "none")) {
    return false;
  }
  return isLocalHostName(trimSpace(request.host()));
}

}  // namespace scanlume::httpserver
