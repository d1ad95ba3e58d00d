// What the manager core waits for when it asks the connector for its runtime status (it gives
// up after 900 ms): GET /api/runtime/status on a kept-alive loopback connection, with a catalog
// of 100,000 products in the synced catalog, in the data hub, or in both, opened as the
// connector opens them. Reports the median and the 99th percentile per request.
//
// BM_RuntimeStatusAtScale: the same with both catalogs at 10,000 products (the reference) and
// then at BENCH_STATUS_PRODUCTS (1,000,000) in one run. Targets: p99 under 20 ms at the large
// size, and within 2x of the figure at 10,000.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/connector/runtime/routes.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogsync/worker.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/store.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = scanlume::json;
using scanlume::api2::Product;

constexpr int kProducts = 100000;
constexpr int kPageSize = 1000;

int largeProducts() {
  const char* set = std::getenv("BENCH_STATUS_PRODUCTS");
  return set && *set ? std::atoi(set) : 1000000;
}

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "runtime bench: " << what << "\n";
  std::exit(1);
}

void buildCatalog(const fs::path& path, int products) {
  auto store = scanlume::catalogdb::OpenCatalog(path.string());
  if (!store) quit(store.error().message);
  auto snapshot = (*store)->BeginSnapshot();
  if (!snapshot) quit(snapshot.error().message);
  std::vector<Product> page;
  for (int i = 0; i < products; ++i) {
    page.push_back(scanlume::fake1c::sampleProduct(i, fmt::format("{}.90", 50 + i % 200)));
    if (page.size() == kPageSize || i + 1 == products) {
      if (auto applied = (*snapshot)->ApplyPage(page); !applied) quit(applied.error().message);
      page.clear();
    }
  }
  if (auto done = (*snapshot)->Finalize("bench-source", "http://1c.local", "retail", 1, 1,
                                        "2024-05-01T10:00:00Z");
      !done) {
    quit(done.error().message);
  }
  if (auto live = (*store)->ActivateSnapshot(snapshot->get()); !live) quit(live.error().message);
  (void)(*store)->Close();
}

// The catalog file of a size that every case copies: built once, in a scratch folder of its own.
fs::path catalogTemplate(int products) {
  static std::map<int, scanlume::testsupport::TempDir> built;
  auto [made, fresh] = built.try_emplace(products);
  const fs::path file = made->second.path() / "catalog.sqlite3";
  if (fresh) buildCatalog(file, products);
  return file;
}

// Where the store's catalog lies: a store gets it through one road, the sync worker
// (HTTP_DB/catalog.sqlite3) or its 1C system's pushes to the store gateway (DataHub/catalog.db).
enum class CatalogIn { syncedCatalog, dataHub, both };

// A data folder with the configuration, the catalog copied where the case puts it, the sync
// worker and the data hub open, and the runtime routes on a loopback listener.
struct Fixture {
  scanlume::testsupport::TempDir scratch;
  fs::path dir = scratch.path();
  scanlume::runtimecfg::ConfigStore store{dir};
  std::unique_ptr<scanlume::catalogsync::Worker> worker;
  scanlume::storegateway::Hub hub;
  scanlume::runtime::RuntimeState state;
  scanlume::httpserver::Router router;
  std::unique_ptr<scanlume::httpserver::Server> server;

  Fixture(CatalogIn where, int products) {
    scanlume::runtimecfg::RuntimeConfig config = scanlume::runtimecfg::DefaultConfig();
    config.server_url = "https://central.example";
    config.source_connection_mode = "ws";
    config.ws_base_url = "http://1c.local";
    if (auto saved = store.save(config); !saved) quit(saved.error().message);

    const fs::path synced = scanlume::runtimecfg::HTTPCatalogPath(dir);
    fs::create_directories(synced.parent_path());
    fs::create_directories(dir / "DataHub");
    if (where != CatalogIn::dataHub) fs::copy_file(catalogTemplate(products), synced);
    if (where != CatalogIn::syncedCatalog) {
      fs::copy_file(catalogTemplate(products), dir / "DataHub" / "catalog.db");
    }

    auto load = [this] { return store.load(); };
    scanlume::catalogsync::WorkerOptions options;
    options.loadConfig = load;
    auto made = scanlume::catalogsync::Worker::NewWorker(synced.string(), std::move(options));
    if (!made) quit(made.error().message);
    worker = std::move(*made);
    auto opened = scanlume::storegateway::openHub(dir, {.loadConfig = load});
    if (!opened) quit(opened.error().message);
    hub = std::move(*opened);

    state.catalogStatus = [this] { return worker->Status(); };
    state.dataHubStatus = [this]() -> scanlume::Result<json::Value> {
      auto status = scanlume::storegateway::hubStatus(*hub.store(), hub.catalog());
      if (!status) return std::unexpected(status.error());
      return json::encode(*status);
    };
    scanlume::runtime::registerRoutes(router, {.dataDir = dir, .config = &store, .state = &state});
    auto listening = scanlume::httpserver::Server::listen({}, router.handler());
    if (!listening) quit(listening.error().message);
    server = std::move(*listening);
    server->start();
  }
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Milliseconds per status request, `count` of them after a few that are not counted (the
// first after the open may still wait for the catalogs' counts).
std::vector<double> timeStatus(Fixture& fixture, int count, int products) {
  scanlume::httpserver::testing::RawConnection connection(fixture.server->port());
  const std::string request = "GET /api/runtime/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string counted = fmt::format("\"product_count\":{}", products);
  std::vector<double> millis;
  for (int n = -20; n < count; ++n) {
    const auto start = std::chrono::steady_clock::now();
    connection.send(request);
    auto reply = connection.read();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (reply.status != 200 || reply.body.find(counted) == std::string::npos) return {};
    if (n >= 0) millis.push_back(took.count());
  }
  return millis;
}

void BM_RuntimeStatus(benchmark::State& state, CatalogIn where) {
  Fixture fixture(where, kProducts);
  std::vector<double> millis;
  for (auto _ : state) {
    millis = timeStatus(fixture, 500, kProducts);
    if (millis.empty()) {
      state.SkipWithError("status without the catalog");
      return;
    }
  }
  state.counters["median_ms"] = percentile(millis, 0.5);
  state.counters["p99_ms"] = percentile(millis, 0.99);
}

void BM_RuntimeStatusAtScale(benchmark::State& state) {
  const int large = largeProducts();
  for (auto _ : state) {
    std::vector<double> small;
    {
      Fixture fixture(CatalogIn::both, 10000);
      small = timeStatus(fixture, 500, 10000);
    }
    std::vector<double> big;
    {
      Fixture fixture(CatalogIn::both, large);
      big = timeStatus(fixture, 500, large);
    }
    if (small.empty() || big.empty()) {
      state.SkipWithError("status without the catalog");
      return;
    }
    state.counters["ref_10k_median_ms"] = percentile(small, 0.5);
    state.counters["ref_10k_p99_ms"] = percentile(small, 0.99);
    state.counters["median_ms"] = percentile(big, 0.5);
    state.counters["p99_ms"] = percentile(big, 0.99);
    state.counters["p99_ratio"] = percentile(big, 0.99) / percentile(small, 0.99);
  }
  state.counters["products"] = large;
}

BENCHMARK_CAPTURE(BM_RuntimeStatus, synced_catalog, CatalogIn::syncedCatalog)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_RuntimeStatus, data_hub_catalog, CatalogIn::dataHub)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_RuntimeStatus, both_catalogs, CatalogIn::both)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_RuntimeStatusAtScale)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
