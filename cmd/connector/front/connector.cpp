#include "cmd/connector/front/connector.h"

#include "cmd/connector/front/front.h"
#include "cmd/connector/front/guards.h"
#include "cmd/connector/front/rooms.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/data_dir.h"

namespace scanlume::connector {

Connector::Connector(ConnectorOptions options)
    : configStore(options.dataDir, options.clock ? *options.clock : clock::systemClock()),
      devices(runtimecfg::DevicesPath(options.dataDir),
              options.clock ? *options.clock : clock::systemClock(), &changes),
      pending(options.dataDir / "pending-devices.json"),
      bootstraps(options.dataDir / "bootstraps.json"),
      gatewayStats(options.clock ? *options.clock : clock::systemClock()),
      dataDir_(std::move(options.dataDir)),
      clock_(options.clock ? *options.clock : clock::systemClock()),
      listenPort_(std::move(options.listenPort)),
      desktopManagerURL_(std::move(options.desktopManagerURL)),
      lanDiscovery_(std::move(options.lanDiscovery)) {}

Connector::~Connector() {
  stopStoreGateway(*this);
}

void Connector::start() {
  // Failures here surface again, with their own errors, at the first use of the folder.
  (void)runtimecfg::EnsureDataDir(dataDir_);
  // Temporaries of saves that a crash cut short would otherwise pile up; the registry's and
  // the bootstrap codes' own go when those stores are made.
  (void)configStore.removeLeftoverTemporaries();

  if (auto started = startStoreGateway(*this); !started) {
    log::line("store_gateway startup_error={}", log::q(started.error().message));
  }
  if (auto started = startCatalogWorker(*this); !started) {
    log::line("http_catalog startup_error={}", log::q(started.error().message));
  }
  startRuntimeSync(*this);
  startLANDiscovery(*this);

  registerRuntimeRoutes(*this);
  registerTerminalRoutes(*this);
  registerProductRoutes(*this);
  registerStoreGatewayRoutes(*this);
  registerWebRoutes(*this);
  guardLoopbackRoutes(router);
}

httpserver::Handler Connector::handler() {
  return withVersionHeader(withRequestLimits(router.handler(), requestLimiter));
}

}  // namespace scanlume::connector
