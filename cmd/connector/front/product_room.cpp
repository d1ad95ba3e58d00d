// The product room (cmd/connector/products) and the worker that keeps the synced catalog
// HTTP_DB/catalog.sqlite3 it reads.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/products/routes.h"
#include "internal/runtimecfg/data_dir.h"

namespace scanlume::connector {

// On a failure this returns before touching the connector, so syncWorker and catalogStatus stay as
// they were.
Result<void> startCatalogWorker(Connector& connector) {
  catalogsync::WorkerOptions options;
  options.clock = &connector.clock();
  options.loadConfig = [&store = connector.configStore] { return store.load(); };
  auto worker = catalogsync::Worker::NewWorker(
      runtimecfg::HTTPCatalogPath(connector.dataDir()).string(), std::move(options));
  if (!worker) return fail(worker.error());
  connector.syncWorker = std::move(*worker);
  // The pointer is taken after the move, when the connector owns the worker; the status closure
  // borrows it and must not outlive it.
  catalogsync::Worker* started = connector.syncWorker.get();
  started->Start();
  connector.runtimeState.catalogStatus = [started] { return started->Status(); };
  return {};
}

void registerProductRoutes(Connector& connector) {
  products::ProductContext context;
  context.devices = &connector.devices;
  context.config = &connector.configStore;
  const storegateway::Hub& hub = connector.hub;
  // The hub is asked on each call, so the routes see its state at that moment, not the one at
  // registration.
  context.hubStore = [&hub] { return hub.store(); };
  context.hubCatalog = [&hub] { return hub.lookupCatalog(); };
  context.hubUnavailable = [&hub] { return hub.unavailable(); };
  // This pointer is read once, so startCatalogWorker must run first; without a worker the routes
  // get null.
  context.syncWorker = connector.syncWorker.get();
  context.gatewayStats = &connector.gatewayStats;
  context.changes = &connector.changes;
  products::registerProductRoutes(connector.router, std::move(context));
  products::GatewayStatsRecorder* stats = &connector.gatewayStats;
  connector.runtimeState.gatewayStats = [stats] { return stats->stats(); };
}

}  // namespace scanlume::connector
