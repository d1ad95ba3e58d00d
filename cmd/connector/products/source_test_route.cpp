// The loopback source test of the manager core: does the configured live source answer at all?

#include "cmd/connector/products/http_source.h"
#include "cmd/connector/products/pg_source.h"
#include "cmd/connector/products/service.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/runtimecfg/source_mode.h"

namespace scanlume::products {

namespace {
constexpr std::string_view kTestBarcode = "0000000000000";
}  // namespace

void ProductService::sourceTest(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (request.method != "POST" || !httpserver::isLoopbackRequest(request)) {
    httpserver::writeJSON(w, 405,
                          json::Value::object({{"detail", "method_not_allowed"}, {"ok", false}}));
    return;
  }
  auto config = loadConfig();
  if (!config) {
    httpserver::writeJSON(w, 500,
                          json::Value::object({{"detail", config.error().message}, {"ok", false}}));
    return;
  }
  const bool http = runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(**config));
  const std::string_view mode = http ? "http" : "pg";
  // The synced catalog is left out on purpose: only the source itself proves it answers.
  Found answer =
      http ? lookupProductHTTP(kTestBarcode, **config) : lookupProductPG(kTestBarcode, **config);
  if (!answer) {
    httpserver::writeJSON(
        w, 503,
        json::Value::object({{"detail", answer.error().message}, {"mode", mode}, {"ok", false}}));
    return;
  }
  httpserver::writeJSON(
      w, 200, json::Value::object({{"message", "source_responded"}, {"mode", mode}, {"ok", true}}));
}

}  // namespace scanlume::products
