// Snapshot push throughput: 10,000 products in pages of 500 through POST snapshot/start, page
// and finish of the store gateway on a loopback listener (JSON over HTTP, price slots, the
// DataHub catalog written and swapped in), against the floor of the same work without the
// gateway: the pages decoded and written into a catalog snapshot directly. Target: at least
// 10,000 products/s end to end. The CPU column is the whole process's: the server's threads
// and the upload queue's task do the work, not the thread that sends the pages.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/connector/storegateway/gateway.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
using httpserver::testing::RawConnection;

constexpr int kProducts = 10000;
constexpr int kPageSize = 500;

// The catalog's pages as the 1C side sends them: the bodies of snapshot/page, without the
// session id, which the benchmark puts in front.
const std::vector<std::string>& pageItems() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out;
    for (int first = 0; first < kProducts; first += kPageSize) {
      json::Array items;
      for (int i = first; i < first + kPageSize; ++i) {
        items.push_back(json::encode(fake1c::sampleProduct(i, fmt::format("{}.90", 50 + i % 400))));
      }
      out.push_back(json::write(json::Value(std::move(items))));
    }
    return out;
  }();
  return pages;
}

std::string exchange(std::uint16_t port, const std::string& path, const std::string& token,
                     const std::string& body) {
  RawConnection connection(port);
  connection.send(fmt::format(
      "POST /api/store-gateway/v1/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "X-Corvel-Store-Gateway-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
      path, token, body.size(), body));
  auto reply = connection.read();
  if (reply.status != 200) {
    fmt::print(stderr, "{} answered {}: {}\n", path, reply.status, reply.body);
    std::abort();
  }
  return reply.body;
}

void BM_SnapshotThroughGateway(benchmark::State& state) {
  testsupport::TempDir dir;
  // The sample products' two price types.
  runtimecfg::RuntimeConfig config;
  config.price_type_1_id = "retail";
  config.price_type_2_id = "opt";
  auto load = [config] { return Result<runtimecfg::RuntimeConfig>(config); };
  auto hub = storegateway::openHub(dir.path(), {.loadConfig = load, .clock = nullptr});
  if (!hub) std::abort();
  httpserver::FailureLimiter limiter(8, std::chrono::seconds(300), std::chrono::seconds(600));
  storegateway::GatewayContext context{.dataDir = dir.path(),
                                       .clock = nullptr,
                                       .hub = &*hub,
                                       .pairingLimiter = &limiter,
                                       .loadConfig = load,
                                       .uploads = {}};
  // Without hooks the gateway's own upload queue takes each finished snapshot and writes it
  // into a job file for the cloud, in a task of its own beside the next push; a hook that
  // drops the products leaves the push alone. Either way the session keeps every product
  // until its finish.
  if (!state.range(0)) {
    context.uploads.queueFull = [](std::string, std::string, std::int64_t, std::int64_t,
                                   std::vector<api2::Product> items) {
      benchmark::DoNotOptimize(items.size());
    };
  }
  storegateway::Gateway gateway(std::move(context));
  httpserver::Router router;
  gateway.registerRoutes(router);
  auto server = httpserver::Server::listen({}, router.handler());
  if (!server) std::abort();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  auto window = hub->store()->BeginPairing("1c", "retail23", std::chrono::minutes(10));
  auto paired = hub->store()->ExchangePairing(window->code, "1c", "retail23", "bench", "");
  const std::string token = paired->token;
  const auto& pages = pageItems();

  for (auto _ : state) {
    auto started = json::parse(exchange(port, "catalog/snapshot/start", token, "{}"));
    const std::string session = started->find("session_id")->asString();
    for (const std::string& items : pages) {
      exchange(port, "catalog/snapshot/page", token,
               fmt::format(R"({{"session_id":"{}","items":{}}})", session, items));
    }
    exchange(port, "catalog/snapshot/finish", token,
             fmt::format(R"({{"session_id":"{}"}})", session));
  }
  state.SetItemsProcessed(state.iterations() * kProducts);
  (*server)->stop();
}
BENCHMARK(BM_SnapshotThroughGateway)
    ->ArgName("upload_job")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5);

// The floor: the same pages decoded and written into a snapshot of the catalog, then swapped in.
void BM_SnapshotDirect(benchmark::State& state) {
  testsupport::TempDir dir;
  auto catalog = catalogdb::OpenCatalog((dir.path() / "catalog.db").string());
  if (!catalog) std::abort();
  const auto& pages = pageItems();
  for (auto _ : state) {
    auto snapshot = (*catalog)->BeginSnapshot();
    for (const std::string& items : pages) {
      auto list = json::decode<std::vector<api2::Product>>(*json::parse(items));
      if (!list || !(*snapshot)->ApplyPage(*list)) std::abort();
    }
    if (!(*snapshot)->Finalize("key", "onec", "retail23", 1, 1, "now") ||
        !(*catalog)->ActivateSnapshot(snapshot->get())) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_SnapshotDirect)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
