/*
 * Puts a caller test in front of the connector's local routes: a loopback request goes on, another
 * gets a 403 and stops there. Two path lists share the same guard and differ in the refusal body.
 */
#include "cmd/connector/front/guards.h"

#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/json/value.h"

namespace scanlume::connector {
namespace {

// True lets the request go on; false means the reply has already been written. The refusal is
// moved into the closure, so the guard still owns its reply after guardLoopbackRoutes and its
// locals are gone.
httpserver::Guard loopbackGuard(json::Value refusal) {
  return [refusal = std::move(refusal)](const httpserver::Request& request,
                                        httpserver::ResponseWriter& w) {
    if (httpserver::isLoopbackRequest(request)) return true;
    httpserver::writeJSON(w, 403, refusal);
    return false;
  };
}

// The configuration routes and the source test are left out: they test the method first.
constexpr const char* kLoopbackOnly[] = {
    "/api/runtime/status",
    "/api/edge/status",
    "/api/local/devices",
    "/api/local/device/pending",
    "/api/local/device/claim-pending",
    "/api/local/device/provisioning-info",
    "/api/local/device/arm-provisioning",
    "/api/local/device/name",
};
constexpr const char* kLocalOnly[] = {
    "/api/local/device/activate",
    "/api/local/device/network",
    "/api/local/device/vnc",
};

}  // namespace

void guardLoopbackRoutes(httpserver::Router& router) {
  const auto loopbackOnly = json::Value::object({{"detail", "loopback_only"}, {"ok", false}});
  const auto localOnly = json::Value::object({{"detail", "local_only"}});
  for (const char* path : kLoopbackOnly) router.guard(path, loopbackGuard(loopbackOnly));
  for (const char* path : kLocalOnly) router.guard(path, loopbackGuard(localOnly));
}

}  // namespace scanlume::connector
