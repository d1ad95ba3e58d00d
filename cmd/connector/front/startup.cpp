#include "cmd/connector/front/startup.h"

#include "cmd/connector/front/front.h"
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/routes.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"

namespace scanlume::connector {

int runConnector() {
  // A store's terminals keep connections open; the inherited limit would run out first.
  if (auto raised = httpserver::raiseOpenFileLimit(); !raised) {
    log::line("open file limit: {}", raised.error().message);
  }
  // Failures here surface again, with their own errors, at the first use of the folder.
  (void)runtimecfg::EnsureDataDir();
  // Temporaries of saves that a crash cut short would otherwise pile up; the registry's and
  // the bootstrap codes' own go when those stores are made.
  (void)runtimecfg::removeConfigLeftovers();

  if (auto started = startStoreGateway(); !started) {
    log::line("store_gateway startup_error={}", log::q(started.error().message));
  }
  if (auto started = startCatalogWorker(); !started) {
    log::line("http_catalog startup_error={}", log::q(started.error().message));
  }
  startRuntimeSync();
  startLANDiscovery();

  // Lives as long as the process: the server's handler refers to it.
  static httpserver::Router router;
  registerRoutes(router);
  const std::string address = kListenAddress.value();
  log::line("Scanlume Connector v{} listening on {}", kVersion, address);
  auto server = httpserver::Server::listen(serverOptions(address), connectorHandler(router));
  Result<void> served = server ? (*server)->serve() : Result<void>(std::unexpected(server.error()));
  log::line("{}", served ? std::string("http server stopped") : served.error().message);
  return 1;
}

}  // namespace scanlume::connector
