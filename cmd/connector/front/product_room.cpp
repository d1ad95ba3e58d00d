// The product room (cmd/connector/products) and the worker that keeps the synced catalog
// HTTP_DB/catalog.sqlite3 it reads. The MK500 gateway's pass-through of the other /api/mk500/
// paths answers from the stub until it is built.
#include <memory>

#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "cmd/connector/products/routes.h"
#include "cmd/connector/runtime/runtime_state.h"
#include "cmd/connector/storegateway/hub.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/catalogsync/worker.h"
#include "internal/runtimecfg/data_dir.h"

namespace scanlume::connector {
namespace {

// Made once at start-up, before the listener opens; lives as long as the process.
std::unique_ptr<catalogsync::Worker>& syncWorker() {
  static std::unique_ptr<catalogsync::Worker> worker;
  return worker;
}

}  // namespace

Result<void> startCatalogWorker() {
  auto worker = catalogsync::Worker::NewWorker(runtimecfg::HTTPCatalogPath().string());
  if (!worker) return fail(worker.error());
  syncWorker() = std::move(*worker);
  catalogsync::Worker* started = syncWorker().get();
  started->Start();
  runtime::processRuntimeState().catalogStatus = [started] { return started->Status(); };
  return {};
}

void registerProductRoutes(httpserver::Router& router) {
  products::ProductContext context;
  context.devices = &terminals::connectorDevices();
  context.hubStore = storegateway::hubStore();
  context.hubCatalog = storegateway::hubCatalog();
  context.syncWorker = syncWorker().get();
  products::registerProductRoutes(router, std::move(context));
  registerNotBuilt(router, {"/api/mk500/"});
}

}  // namespace scanlume::connector
