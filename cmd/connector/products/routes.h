#pragma once

// The connector's product service: the CC600 price lookup, the MK500 price check and the
// loopback source test.
//
//   products::registerProductRoutes(router, {.devices = &devices, .config = &store,
//                                            .hubStore = [&hub] { return hub.store(); },
//                                            .hubCatalog = [&hub] { return hub.catalog(); },
//                                            .syncWorker = worker.get()});

#include <functional>

#include "cmd/connector/products/mk500_gateway.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogsync/worker.h"
#include "internal/errors/error.h"
#include "internal/files/file_watch.h"
#include "internal/httpserver/router.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::products {

using ConfigLoader = std::function<Result<runtimecfg::RuntimeConfig>()>;

// What the routes read. Everything is made before the server listens and outlives the router;
// the handles may be null (that part did not start) and are never replaced, except the
// DataHub's, which may appear later (a DataHub that did not open at start is opened again).
struct ProductContext {
  // The process's one terminal registry: authenticates CC600 terminals, records MK500 ones.
  terminals::DeviceRegistry* devices = nullptr;
  // The program's configuration store, whose config.json the routes read when loadConfig is
  // empty; must then outlive the router.
  const runtimecfg::ConfigStore* config = nullptr;
  // Reads config.json afresh; that of the store when empty.
  ConfigLoader loadConfig;
  // The DataHub's handles, null while it is not open; empty: no DataHub. The catalog may be
  // one read only while the DataHub cannot be opened.
  std::function<managerstore::ManagerStore*()> hubStore;
  std::function<catalogdb::CatalogStore*()> hubCatalog;
  // Why the DataHub cannot be used; "" while it is open, or when empty.
  std::function<std::string()> hubUnavailable;
  catalogsync::Worker* syncWorker = nullptr;
  // Counts the MK500 gateway's replies for the runtime status; nothing is counted when null.
  GatewayStatsRecorder* gatewayStats = nullptr;
  // The program's change notifications, shared with `devices`, so that a lookup looks at them
  // once for config.json, devices.json and manager.db; each file has its own when null.
  files::Watcher* changes = nullptr;
};

// Registers /api/product/ (the CC600 lookup), /api/internal/source-test (loopback) and
// /api/mk500/ (the MK500 gateway with its price check).
void registerProductRoutes(httpserver::Router& router, ProductContext context);

}  // namespace scanlume::products
