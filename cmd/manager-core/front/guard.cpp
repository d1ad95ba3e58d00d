#include "cmd/manager-core/front/guard.h"

#include "cmd/manager-core/shared/replies.h"
#include "internal/crypto/tokens.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

void refuse(httpserver::ResponseWriter& w, int status, std::string_view code) {
  json::Object reply;
  reply.append("error", std::string(code));
  reply.append("ok", false);
  httpserver::writeJSON(w, status, json::Value(std::move(reply)));
}

}  // namespace

bool isLocalOrigin(std::string_view origin, std::string_view wantedPort) {
  origin = text::trim(origin);
  if (origin.empty()) return true;
  if (origin == "null") return false;
  const auto parts = httpserver::splitOrigin(origin);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  if (!httpserver::isLoopbackHost(parts->hostAndPort)) return false;
  if (wantedPort.empty()) return true;
  std::string_view port = parts->port;
  if (port.empty()) port = parts->scheme == "http" ? "80" : "443";
  return port == wantedPort;
}

httpserver::Handler requireLocalSession(std::string sessionToken, httpserver::Handler next) {
  return [token = std::move(sessionToken), next = std::move(next)](httpserver::Request& request,
                                                                   httpserver::ResponseWriter& w) {
    if (!request.path.starts_with("/api/")) return httpserver::notFound(w);
    if (!httpserver::isLoopbackHost(request.host())) return refuse(w, 403, "local_host_required");
    const std::string fetchSite = text::toLower(text::trim(request.headers.get("Sec-Fetch-Site")));
    if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") {
      return refuse(w, 403, "cross_site_request_forbidden");
    }
    const std::string origin(text::trim(request.headers.get("Origin")));
    if (!origin.empty() && !isLocalOrigin(origin, "9098")) {
      return refuse(w, 403, "origin_forbidden");
    }
    if (!crypto::tokensEqual(request.headers.get(kSessionTokenHeader), token)) {
      return refuse(w, 401, "local_session_required");
    }
    next(request, w);
  };
}

}  // namespace scanlume::managercore
