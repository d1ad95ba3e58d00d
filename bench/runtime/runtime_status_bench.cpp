// What the manager core waits for when it asks the connector for its runtime status (it gives
// up after 900 ms): GET /api/runtime/status on a kept-alive loopback connection, with a catalog
// of 100,000 products in the synced catalog, in the data hub, or in both (the status counts the
// rows of each). Reports the median and the 99th percentile per request.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/connector/runtime/routes.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogsync/worker.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/store.h"

namespace {

namespace fs = std::filesystem;
namespace json = scanlume::json;
using scanlume::api2::Decimal;
using scanlume::api2::Product;

constexpr int kProducts = 100000;
constexpr int kPageSize = 1000;

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "runtime bench: " << what << "\n";
  std::exit(1);
}

Product product(int i) {
  Product p;
  p.external_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 2654435761u, i);
  p.revision = 1;
  p.code = fmt::format("{:08}", i);
  p.name = fmt::format("Молоко пастеризованное 3,2% {} л", i % 3 + 1);
  p.base_unit = "шт";
  p.attributes.set("brand", "Домик в деревне");
  p.attributes.set("shelf_days", i % 30);
  p.images = {
      {fmt::format("img-{}", i), fmt::format("{:064x}", i), "image/jpeg", "jpg", 800, 600, 1, 0}};
  auto& variant = p.variants.emplace().emplace_back();
  variant.unit = "шт";
  variant.barcodes =
      std::vector<std::string>{fmt::format("46{:09}0", i), fmt::format("46{:09}1", i)};
  const int price = 50 + i % 200;
  variant.prices = {{"retail", "Розничная", Decimal{fmt::format("{}.90", price)}, "RUB", "шт", ""},
                    {"promo", "Акция", Decimal{fmt::format("{}.50", price - 5)}, "RUB", "шт", ""}};
  variant.price_found = true;
  variant.retail_price = variant.prices[0].value;
  variant.stocks = {{"main", "Основной", Decimal{fmt::format("{}", i % 40)}, Decimal{}}};
  return p;
}

void buildCatalog(const fs::path& path) {
  auto store = scanlume::catalogdb::OpenCatalog(path.string());
  if (!store) quit(store.error().message);
  auto snapshot = (*store)->BeginSnapshot();
  if (!snapshot) quit(snapshot.error().message);
  std::vector<Product> page;
  for (int i = 0; i < kProducts; ++i) {
    page.push_back(product(i));
    if (page.size() == kPageSize || i + 1 == kProducts) {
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

// The catalog file every case copies: built once, in a scratch folder of its own.
const fs::path& catalogTemplate() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "runtime_bench_catalog.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) quit("no scratch folder");
    const fs::path file = fs::path(pattern) / "catalog.sqlite3";
    buildCatalog(file);
    return file;
  }();
  return path;
}

// Where the store's catalog lies: a store gets it through one road, the sync worker
// (HTTP_DB/catalog.sqlite3) or its 1C system's pushes to the store gateway (DataHub/catalog.db).
enum class CatalogIn { syncedCatalog, dataHub, both };

// A data folder with the configuration, the catalog copied where the case puts it, the sync
// worker and the data hub open, and the runtime routes on a loopback listener.
struct Fixture {
  fs::path dir;
  std::unique_ptr<scanlume::catalogsync::Worker> worker;
  std::unique_ptr<scanlume::managerstore::ManagerStore> hub;
  scanlume::runtime::RuntimeState state;
  scanlume::httpserver::Router router;
  std::unique_ptr<scanlume::httpserver::Server> server;

  explicit Fixture(CatalogIn where) {
    std::string pattern = (fs::temp_directory_path() / "runtime_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) quit("no scratch folder");
    dir = pattern;
    ::setenv("SCANLUME_CONNECTOR_DATA", dir.c_str(), 1);

    scanlume::runtimecfg::RuntimeConfig config = scanlume::runtimecfg::DefaultConfig();
    config.server_url = "https://central.example";
    config.source_connection_mode = "ws";
    config.ws_base_url = "http://1c.local";
    if (auto saved = scanlume::runtimecfg::SaveConfig(config); !saved) {
      quit(saved.error().message);
    }

    const fs::path synced = scanlume::runtimecfg::HTTPCatalogPath(dir);
    fs::create_directories(synced.parent_path());
    fs::create_directories(dir / "DataHub");
    if (where != CatalogIn::dataHub) fs::copy_file(catalogTemplate(), synced);
    if (where != CatalogIn::syncedCatalog) {
      fs::copy_file(catalogTemplate(), dir / "DataHub" / "catalog.db");
    }

    auto made = scanlume::catalogsync::Worker::NewWorker(synced.string());
    if (!made) quit(made.error().message);
    worker = std::move(*made);
    auto opened = scanlume::managerstore::OpenManagerStore(dir.string());
    if (!opened) quit(opened.error().message);
    hub = std::move(*opened);

    state.catalogStatus = [this] { return worker->Status(); };
    state.dataHubStatus = [this]() -> scanlume::Result<json::Value> {
      auto status = hub->Status();
      if (!status) return std::unexpected(status.error());
      return json::encode(*status);
    };
    scanlume::runtime::registerRoutes(router, {.dataDir = dir, .clock = nullptr, .state = &state});
    auto listening = scanlume::httpserver::Server::listen({}, router.handler());
    if (!listening) quit(listening.error().message);
    server = std::move(*listening);
    server->start();
  }

  ~Fixture() {
    server.reset();
    hub.reset();
    worker.reset();
    fs::remove_all(dir);
  }
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

void BM_RuntimeStatus(benchmark::State& state, CatalogIn where) {
  Fixture fixture(where);
  scanlume::httpserver::testing::RawConnection connection(fixture.server->port());
  const std::string request = "GET /api/runtime/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    connection.send(request);
    auto reply = connection.read();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    millis.push_back(took.count() * 1000);
    if (reply.status != 200 || reply.body.find("\"product_count\":100000") == std::string::npos) {
      state.SkipWithError("status without the catalog");
      break;
    }
  }
  if (millis.empty()) return;
  state.counters["median_ms"] = percentile(millis, 0.5);
  state.counters["p99_ms"] = percentile(millis, 0.99);
}

BENCHMARK_CAPTURE(BM_RuntimeStatus, synced_catalog, CatalogIn::syncedCatalog)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_RuntimeStatus, data_hub_catalog, CatalogIn::dataHub)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_RuntimeStatus, both_catalogs, CatalogIn::both)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
