#pragma once

// The terminals' page routes of the runtime (public settings, cached assets) over a data
// folder, behind the connector's listener options, request limits and version header, on a
// free loopback port: what the page benchmarks load.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cmd/connector/front/front.h"
#include "cmd/connector/runtime/asset_routes.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::bench {

struct PageListener {
  explicit PageListener(const std::filesystem::path& dataDir) : config(dataDir) {
    runtime::registerAssetRoutes(
        router, {.dataDir = dataDir, .clock = &clock::systemClock(), .config = &config});
  }

  // Listens and serves; the program ends when no listener can be had. Routes are added before.
  std::uint16_t start() {
    auto listening = httpserver::Server::listen(
        connector::serverOptions("127.0.0.1:0"),
        connector::withVersionHeader(connector::withRequestLimits(router.handler(), limiter)));
    if (!listening) {
      std::fprintf(stderr, "listen: %s\n", listening.error().message.c_str());
      std::exit(1);
    }
    server = std::move(*listening);
    server->start();
    return server->port();
  }

  runtimecfg::ConfigStore config;
  httpserver::Router router;
  // The connector's: 128 requests in flight, 24 per client address.
  httpserver::RequestLimiter limiter{128, 24};
  std::unique_ptr<httpserver::Server> server;
};

}  // namespace scanlume::bench
