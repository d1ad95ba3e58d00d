/*
 * Takes the HTTP calls below kRoutePrefix to the Gateway's handlers and ties the gateway's parts
 * together. The constructor builds the retail, loyalty and upload parts over one shared context
 * and fills in the upload callbacks the caller left unset. A call enters through serve(), which
 * picks a handler from a fixed table; retailData and loyalty then pass authorize() before their
 * part sees the request. start() and stop() govern the background work of the retail and upload
 * parts, and destruction stops that work before it aborts open snapshots.
 */
#include <string>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/replies.h"
#include "cmd/connector/storegateway/snapshot_session.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/httpserver/callers.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/text.h"

namespace scanlume::storegateway {
namespace {

using Route = void (Gateway::*)(httpserver::Request&, httpserver::ResponseWriter&);

struct RouteRow {
  std::string_view path;  // below the prefix
  bool subtree;           // matches every path that begins with it
  Route handler;
};

// The client token: X-Corvel-Store-Gateway-Token when it holds one, else the bearer token.
std::string gatewayToken(const httpserver::Request& request) {
  const std::string header = request.headers.get("X-Corvel-Store-Gateway-Token");
  // The token is a view into header, so header has to stay a named local. A header of blanks trims
  // to empty and falls through to the bearer token.
  if (const std::string_view token = text::trim(header); !token.empty()) return std::string(token);
  return terminals::bearerToken(request);
}

}  // namespace

// Members are initialised in the order the class declares them: context_ has to come first, then
// clock_, since the parts read the one and take the address of the other.
Gateway::Gateway(GatewayContext context)
    : context_(std::move(context)),
      clock_(context_.clock ? *context_.clock : clock::systemClock()),
      retail_({.dataDir = context_.dataDir, .clock = &clock_, .hub = context_.hub}),
      loyalty_({.dataDir = context_.dataDir, .hub = context_.hub}),
      uploader_({.dataDir = context_.dataDir,
                 .clock = &clock_,
                 .hub = context_.hub,
                 .loadConfig = context_.loadConfig}) {
  // A callback already set is kept, so a caller can count full uploads itself while deltas still
  // reach uploader_. The lambdas capture this, which ties them to this object's address.
  if (!context_.uploads.queueFull) {
    context_.uploads.queueFull = [this](std::string provider, std::string configuration,
                                        std::int64_t snapshotRevision, std::int64_t currentRevision,
                                        std::vector<api2::Product> items) {
      uploader_.queueFull(std::move(provider), std::move(configuration), snapshotRevision,
                          currentRevision, std::move(items));
    };
  }
  // Unlike a full, a delta hands the uploader's result back, so the call that brought it can be
  // refused when its upload could not be kept.
  if (!context_.uploads.queueDelta) {
    context_.uploads.queueDelta = [this](std::string source, std::string configuration,
                                         std::int64_t currentRevision,
                                         std::vector<api2::Product> items) {
      return uploader_.queueDelta(std::move(source), std::move(configuration), currentRevision,
                                  std::move(items));
    };
  }
}

// stop() may have run already, or start() never, so stopping the parts has to be harmless in both
// cases.
Gateway::~Gateway() {
  stop();
  abortSnapshots();
}

void Gateway::start() {
  retail_.start();
  uploader_.start();
  uploader_.startPriceSlotCheck();
}

void Gateway::stop() {
  retail_.stop();
  uploader_.stop();
}

void Gateway::retailData(httpserver::Request& request, httpserver::ResponseWriter& w) {
  auto client = authorize(request, w);
  // authorize() has already written the error reply; writing here would answer twice.
  if (!client) return;
  retail_.serve(request, w, client->clientId);
}

void Gateway::loyalty(httpserver::Request& request, httpserver::ResponseWriter& w) {
  auto client = authorize(request, w);
  if (!client) return;
  loyalty_.serve(request, w, client->clientId);
}

// The router keeps a handler that points to this gateway, so the server must stop before the
// gateway is destroyed.
void Gateway::registerRoutes(httpserver::Router& router) {
  router.handle(
      std::string(kRoutePrefix),
      [this](httpserver::Request& request, httpserver::ResponseWriter& w) { serve(request, w); });
}

void Gateway::serve(httpserver::Request& request, httpserver::ResponseWriter& w) {
  // The first matching row wins. "images" matches only exactly, while "images/ab12" goes to
  // imageByHash; "loyalty" without its slash matches nothing and gets the 404.
  static constexpr RouteRow kRoutes[] = {
      {"health", false, &Gateway::health},
      {"pair", false, &Gateway::pair},
      {"status", false, &Gateway::status},
      {"source-profile", false, &Gateway::sourceProfile},
      {"catalog/snapshot/start", false, &Gateway::snapshotStart},
      {"catalog/snapshot/page", false, &Gateway::snapshotPage},
      {"catalog/snapshot/finish", false, &Gateway::snapshotFinish},
      {"catalog/delta", false, &Gateway::catalogDelta},
      {"orders/next", false, &Gateway::ordersNext},
      {"orders/result", false, &Gateway::ordersResult},
      {"images", false, &Gateway::uploadImage},
      {"images/", true, &Gateway::imageByHash},
      {"retail-data", false, &Gateway::retailData},
      {"loyalty/", true, &Gateway::loyalty},
  };
  std::string_view path = request.path;
  if (path.starts_with(kRoutePrefix)) {
    // Only the local view is shortened; the handler still finds the full path in the request.
    path.remove_prefix(kRoutePrefix.size());
    for (const RouteRow& row : kRoutes) {
      if (row.subtree ? path.starts_with(row.path) : path == row.path) {
        return (this->*row.handler)(request, w);
      }
    }
  }
  writeDetail(w, 404, "store_gateway_route_not_found");
}

std::optional<managerstore::GatewayClient> Gateway::authorize(httpserver::Request& request,
                                                              httpserver::ResponseWriter& w) {
  // The address is checked first, so a caller from outside the private network learns nothing
  // about the store or its token. The store check must precede the dereference below.
  if (!httpserver::isPrivateLANRequest(request)) {
    writeDetail(w, 403, "private_lan_only");
    return std::nullopt;
  }
  if (!store()) {
    writeDetail(w, 503, "manager_data_hub_unavailable");
    return std::nullopt;
  }
  auto client = store()->ValidateGatewayToken(gatewayToken(request));
  if (!client) {
    writeDetail(w, 401, client.error().message);
    return std::nullopt;
  }
  return std::move(*client);
}

}  // namespace scanlume::storegateway
