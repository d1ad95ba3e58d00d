// A listener with the connector's front and a trivial JSON route, for load tests with wrk:
//   bench_http_server <port> [io threads] [catalog file]
// With a catalog file, GET /bench/product/<barcode> also looks the barcode up in it and answers
// the trivial reply: the catalog query inside the same server, without the lookup route's own
// work (token, reply), which tells the server's share of a lookup from the route's.
// The limiter is raised so that a load generator on one address measures serving, not refusals.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/connector/front/front.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"

int main(int argc, char** argv) {
  using namespace scanlume;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [io threads] [catalog file]\n", argv[0]);
    return 2;
  }
  httpserver::Router router;
  router.handle(
      "/bench",
      [](httpserver::Request&, httpserver::ResponseWriter& w) {
        httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
      },
      httpserver::Runs::quick);
  std::unique_ptr<catalogdb::CatalogStore> catalog;
  if (argc > 3) {
    auto opened = catalogdb::OpenCatalog(argv[3]);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      return 1;
    }
    catalog = std::move(*opened);
    router.handle(
        "/bench/product/",
        [&catalog](httpserver::Request& request, httpserver::ResponseWriter& w) {
          constexpr std::string_view prefix = "/bench/product/";
          auto found = catalog->Lookup(std::string_view(request.path).substr(prefix.size()));
          httpserver::writeJSON(w, found && found->Found ? 200 : 404,
                                json::Value::object({{"ok", true}}));
        },
        httpserver::Runs::quick);
  }
  static httpserver::RequestLimiter limiter(1 << 20, 1 << 20);
  auto options = connector::serverOptions("127.0.0.1:" + std::string(argv[1]));
  if (argc > 2 && std::atoi(argv[2]) > 0) {
    options.ioThreads = static_cast<std::size_t>(std::atoi(argv[2]));
  }
  auto handler =
      connector::withVersionHeader(connector::withRequestLimits(router.handler(), limiter));
  auto server = httpserver::Server::listen(options, handler);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->address().c_str());
  auto served = (*server)->serve();
  return served ? 0 : 1;
}
