#include "internal/httpserver/callers.h"

#include "internal/netaddr/ip.h"
#include "internal/text/ascii.h"

namespace scanlume::httpserver {

namespace {

std::string_view stripBrackets(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

bool isLocalHostName(std::string_view host) {
  const auto bare = stripBrackets(netaddr::splitHostPort(host).value_or(host));
  if (text::equalsIgnoreAsciiCase(bare, "localhost")) return true;
  // Only these spellings: another way to write a loopback address points at a page that
  // crafted its own Host.
  return bare == "127.0.0.1" || bare == "::1";
}

}  // namespace

std::string hostOfAddress(std::string_view address) {
  address = trimSpace(address);
  return std::string(netaddr::splitHostPort(address).value_or(address));
}

std::string clientIP(const Request& request) {
  return hostOfAddress(request.remoteAddress);
}

bool isLoopbackAddress(std::string_view address) {
  const auto host = stripBrackets(netaddr::splitHostPort(address).value_or(address));
  const auto ip = netaddr::parseIP(host);
  return ip && netaddr::isLoopback(*ip);
}

bool isLoopbackHost(std::string_view host) {
  host = trimSpace(host);
  if (isLoopbackAddress(host)) return true;
  const auto bare = stripBrackets(netaddr::splitHostPort(host).value_or(host));
  return text::equalsIgnoreAsciiCase(bare, "localhost") || isLoopbackAddress(bare);
}

bool isLANAddress(std::string_view text) {
  const auto parsed = netaddr::parseIP(text);
  if (!parsed) return false;
  const auto& ip = *parsed;
  if (netaddr::isLoopback(ip)) return true;
  if (netaddr::isV4(ip)) {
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
      site && !text::equalsIgnoreAsciiCase(trimSpace(*site), "none")) {
    return false;
  }
  return isLocalHostName(trimSpace(request.host()));
}

}  // namespace scanlume::httpserver
