#pragma once

// The request guard of the manager core: every request must come to a loopback host name,
// not from a cross-site page, with no foreign Origin, and carry the session token of this run
// of the core. Only local programs can read the token file, so a web page open in a browser on
// the same computer cannot call the core even though it can reach 127.0.0.1.

#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace scanlume::managercore {

inline constexpr std::string_view kSessionTokenHeader = "X-Corvel-Manager-Core-Token";

// An empty Origin, or an http(s) origin on a loopback host whose port (explicit, else 80 or
// 443) is `wantedPort` (any port when that is empty).
bool isLocalOrigin(std::string_view origin, std::string_view wantedPort);

// Paths outside /api/ get the plain 404; the rest pass host, Sec-Fetch-Site, Origin and token
// in that order ({"error": code, "ok": false} with 403 or 401) before `next` sees them.
httpserver::Handler requireLocalSession(std::string sessionToken, httpserver::Handler next);

}  // namespace scanlume::managercore
