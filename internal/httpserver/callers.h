#pragma once

// Who is calling: the client address taken from the connection only (no forwarding header is
// trusted) and the address tests of the loopback-only and LAN-only routes.

#include <optional>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace scanlume::httpserver {

// "[::1]:50123" gives "::1", "192.168.1.20:40000" gives "192.168.1.20"; an address that does
// not split into host and port gives itself, trimmed.
std::string clientIP(const Request& request);
std::string hostOfAddress(std::string_view address);

// A literal IP address in 127.0.0.0/8 or ::1 (IPv4-mapped forms included); brackets and a
// port are accepted around it.
bool isLoopbackAddress(std::string_view address);

// A Host header (or the host of an origin) that names this computer: "localhost" in any case,
// or a loopback IP address (IPv4-mapped forms included), with or without a port of digits and
// brackets. The whole host is judged: "127.0.0.1.evil.example" or "127.0.0.1:80@evil.example"
// names another computer. For the local programs' guards, which judge the host a browser says
// it is calling.
bool isLoopbackHost(std::string_view host);

// An Origin header taken apart: "scheme://host[:port]" and nothing else, the way a browser
// writes it (no user, path, query or fragment; a port of digits).
struct Origin {
  std::string scheme;  // lower case
  std::string hostAndPort;
  std::string port;  // empty when the origin names none
};
std::optional<Origin> splitOrigin(std::string_view origin);

// Private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback or link-local unicast
// (169.254/16, fe80::/10) IP address; an IPv4-mapped address is judged as IPv4. Text that is
// not a bare IP address (a zone suffix included) gives false.
bool isLANAddress(std::string_view ip);

// The caller's connection address passes isLANAddress.
bool isPrivateLANRequest(const Request& request);

// The guard of loopback-only routes. Besides a loopback connection it requires what only the
// system's own programs send: no Origin header, no Sec-Fetch-Site other than "none", and a
// Host of 127.0.0.1, localhost or [::1] (any port). A web page open in a browser on the same
// computer can reach loopback addresses, and these routes carry passwords and tokens.
bool isLoopbackRequest(const Request& request);

}  // namespace scanlume::httpserver
