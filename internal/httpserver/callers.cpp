/*
 * Decides whether a request comes from this computer or the local network, from the connection's
 * address and, for the strictest guard, from its headers. The address tests split off a port,
 * strip brackets and judge the parsed IP, while the host tests first require any port to be
 * digits. isLoopbackRequest joins both kinds, and each of its checks can refuse on its own.
 */
#include "internal/httpserver/callers.h"

#include <optional>

#include "internal/netaddr/ip.h"
#include "internal/text/ascii.h"

namespace scanlume::httpserver {

namespace {

// Strips each side by itself, so brackets need not pair up.
std::string_view stripBrackets(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

// Checks the form only: "99999" passes, while an empty port or six digits do not.
bool isPortNumber(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The host of a Host header (or of an origin): the text alone, or the part before a port of
// digits. None when text that is no port follows the last colon ("127.0.0.1:80@evil.example"),
// which a browser's Host never carries.
std::optional<std::string_view> hostOfHostHeader(std::string_view text) {
  const auto host = netaddr::splitHostPort(text);
  // Text that does not split has no port to check and is judged whole.
  if (!host) return text;
  if (!isPortNumber(text.substr(text.rfind(':') + 1))) return std::nullopt;
  return host;
}

bool isLocalHostName(std::string_view text) {
  const auto host = hostOfHostHeader(text);
  if (!host) return false;
  const auto bare = stripBrackets(*host);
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
  // The port is dropped without a check here, unlike in hostOfHostHeader, since this takes a
  // connection's address and not a header.
  const auto host = stripBrackets(netaddr::splitHostPort(address).value_or(address));
  const auto ip = netaddr::parseIP(host);
  return ip && netaddr::isLoopback(*ip);
}

bool isLoopbackHost(std::string_view text) {
  const auto host = hostOfHostHeader(trimSpace(text));
  if (!host) return false;
  const auto bare = stripBrackets(*host);
  if (text::equalsIgnoreAsciiCase(bare, "localhost")) return true;
  // Parsing the whole host is what refuses "127.0.0.1.evil.example", which a test of the prefix
  // would let through.
  const auto ip = netaddr::parseIP(bare);
  return ip && netaddr::isLoopback(*ip);
}

std::optional<Origin> splitOrigin(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view authority = origin.substr(separator + 3);
  // Any of these characters would begin a path, query, fragment or user part, or is not part of a
  // plain host.
  if (authority.empty() || authority.find_first_of("/?#@\\ ") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string scheme = text::toLowerAscii(origin.substr(0, separator));
  if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return std::nullopt;
  }
  const auto host = hostOfHostHeader(authority);
  if (!host) return std::nullopt;
  // An unchanged host means no port was split off, which keeps the last group of "[::1]" from
  // being read as one.
  const std::string_view port =
      *host == authority ? std::string_view() : authority.substr(authority.rfind(':') + 1);
  return Origin{.scheme = scheme, .hostAndPort = std::string(authority), .port = std::string(port)};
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
  // The first mask takes fc and fd as first byte; the second takes fe80 to febf, the top two bits
  // of the second byte being 10.
  return (ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);
}

bool isPrivateLANRequest(const Request& request) {
  return isLANAddress(stripBrackets(clientIP(request)));
}

bool isLoopbackRequest(const Request& request) {
  if (!isLoopbackAddress(request.remoteAddress)) return false;
  if (request.headers.has("Origin")) return false;
  // A missing Sec-Fetch-Site passes, since programs other than browsers do not usually send it.
  if (const std::string* site = request.headers.find("Sec-Fetch-Site");
      site && !text::equalsIgnoreAsciiCase(trimSpace(*site), "none")) {
    return false;
  }
  // A missing or empty Host fails here, so a loopback connection alone is not enough.
  return isLocalHostName(trimSpace(request.host()));
}

}  // namespace scanlume::httpserver
