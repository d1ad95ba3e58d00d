// The CC600 price lookup over a DataHub catalog of 100,000 products (BENCH_PRODUCTS overrides):
//   bench_products                        the route's handler in process, per lookup: token
//                                         check, configuration, catalog query, reply
//   bench_products --prepare <dir> [n] [datahub|synced]
//                                         a data folder for the whole connector under wrk
//                                         (bench/products/run.sh) with the products in the
//                                         DataHub catalog or in the synced catalog (the DataHub
//                                         one then empty); prints the terminal's token
//   bench_products --query <dir> [n] [datahub|synced]
//                                         the catalog query alone on that folder's catalog, in
//                                         process on one thread: prints its CPU µs per lookup

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "cmd/connector/products/routes.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/api2/source_url.h"
#include "internal/catalogsync/configuration.h"
#include "internal/httpserver/router.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/store.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "bench-terminal-0000000000000000000000000000";
constexpr std::int64_t kPage = 500;

std::int64_t productCount() {
  const char* set = std::getenv("BENCH_PRODUCTS");
  return set && *set ? std::atoll(set) : 100'000;
}

constexpr std::string_view kBaseURL = "http://127.0.0.1:9";

// Where the prepared folder keeps its products.
std::string catalogPath(const fs::path& dir, std::string_view where) {
  return where == "synced" ? runtimecfg::HTTPCatalogPath(dir).string()
                           : managerstore::CatalogDBPath(dir.string());
}

// Every barcode is in the DataHub catalog, or in the synced catalog as the sync worker leaves it
// for this configuration, so the live source (unreachable here) is never asked: what is
// measured is the connector's own work.
Result<void> prepare(const fs::path& dir, std::int64_t count, std::string_view where) {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "ws";
  config.ws_base_url = std::string(kBaseURL);
  if (auto saved = runtimecfg::ConfigStore(dir).save(config); !saved) return saved;
  auto baseURL = api2::NormalizeSourceURL(config.ws_base_url, config.ws_endpoint_template);
  if (!baseURL) return fail(baseURL.error());
  const std::string sourceKey = catalogsync::sourceKey(*baseURL, "onec", "retail", config);

  terminals::DeviceRegistry devices(dir / "devices.json");
  terminals::DeviceRecord terminal;
  terminal.token = std::string(kToken);
  terminal.device_id = "bench-cc600";
  terminal.device_type = "cc600";
  {
    auto held = devices.lock();
    if (auto saved = terminals::saveDevices(held, {terminal}); !saved) return saved;
  }

  auto catalog = catalogdb::OpenCatalog(catalogPath(dir, where));
  if (!catalog) return fail(catalog.error());
  auto snapshot = (*catalog)->BeginSnapshot();
  if (!snapshot) return fail(snapshot.error());
  for (std::int64_t first = 0; first < count; first += kPage) {
    std::vector<api2::Product> page;
    for (std::int64_t i = first; i < std::min(count, first + kPage); ++i) {
      page.push_back(fake1c::sampleProduct(i, "89.90"));
    }
    if (auto applied = (*snapshot)->ApplyPage(page); !applied) return applied;
  }
  if (auto done = (*snapshot)->Finalize(sourceKey, "onec", "retail", 1, 1, "2024-01-01T00:00:00Z");
      !done) {
    return done;
  }
  return (*catalog)->ActivateSnapshot(snapshot->get());
}

// CPU µs per lookup of the catalog query alone, over random barcodes of the prepared catalog,
// after a round that brings its pages in.
Result<double> queryCost(const fs::path& dir, std::int64_t count, std::string_view where) {
  auto catalog = catalogdb::OpenCatalog(catalogPath(dir, where));
  if (!catalog) return fail(catalog.error());
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> index(0, count - 1);
  auto round = [&](int lookups) -> Result<void> {
    for (int n = 0; n < lookups; ++n) {
      auto hit = (*catalog)->Lookup(fake1c::sampleBarcode(index(random)));
      if (!hit || !hit->Found) return fail("a prepared barcode was not found");
    }
    return {};
  };
  if (auto warm = round(200000); !warm) return fail(warm.error());
  constexpr int kLookups = 500000;
  timespec start{}, end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  if (auto timed = round(kLookups); !timed) return fail(timed.error());
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double micros = static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
  return micros / kLookups;
}

class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return true;
  }
  bool flush() override { return true; }
  int status() const override { return status_; }

 private:
  httpserver::Headers headers_;
  int status_ = 0;
  std::string body_;
};

struct InProcess {
  testsupport::TempDir scratch;
  fs::path dir = scratch.path();
  runtimecfg::ConfigStore config{dir};
  storegateway::Hub hub;
  std::unique_ptr<terminals::DeviceRegistry> devices;
  httpserver::Router router;
};

InProcess* made = nullptr;

InProcess& fixture() {
  if (made) return *made;
  made = [] {
    auto* f = new InProcess;
    if (auto prepared = prepare(f->dir, productCount(), "datahub"); !prepared) {
      std::fprintf(stderr, "prepare: %s\n", prepared.error().message.c_str());
      std::exit(1);
    }
    auto hub = storegateway::openHub(
        f->dir, {.loadConfig = [f] { return f->config.load(); }, .clock = nullptr});
    if (!hub) {
      std::fprintf(stderr, "hub: %s\n", hub.error().message.c_str());
      std::exit(1);
    }
    f->hub = std::move(*hub);
    f->devices = std::make_unique<terminals::DeviceRegistry>(f->dir / "devices.json");
    products::ProductContext context;
    context.devices = f->devices.get();
    context.config = &f->config;
    context.hubStore = [f] { return f->hub.store(); };
    context.hubCatalog = [f] { return f->hub.catalog(); };
    products::registerProductRoutes(f->router, std::move(context));
    return f;
  }();
  return *made;
}

void BM_ProductLookupHit(benchmark::State& state) {
  InProcess& f = fixture();
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> index(0, productCount() - 1);
  for (auto _ : state) {
    httpserver::Request request("GET", "/api/product/" + fake1c::sampleBarcode(index(random)));
    request.remoteAddress = "127.0.0.1:50000";
    request.headers.set("Authorization", "Bearer " + std::string(kToken));
    RecordingWriter writer;
    f.router.serve(request, writer);
    if (writer.status() != 200) state.SkipWithError("lookup did not answer 200");
  }
}
BENCHMARK(BM_ProductLookupHit)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 3 ? argv[1] : "";
  if (mode == "--prepare" || mode == "--query") {
    const std::int64_t count = argc >= 4 ? std::atoll(argv[3]) : productCount();
    const std::string_view where = argc >= 5 ? argv[4] : "datahub";
    if (mode == "--query") {
      auto cost = queryCost(argv[2], count, where);
      if (!cost) {
        std::fprintf(stderr, "query: %s\n", cost.error().message.c_str());
        return 1;
      }
      std::printf("%.2f\n", *cost);
      return 0;
    }
    if (auto prepared = prepare(argv[2], count, where); !prepared) {
      std::fprintf(stderr, "prepare: %s\n", prepared.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", std::string(kToken).c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete made;
  return 0;
}
