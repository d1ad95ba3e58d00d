// One full sync pass of the catalog sync worker against the fake 1C service on loopback: the
// status call, the snapshot in pages of 500 products, the finish call, the swap and an empty delta;
// beside it the bare import of the same products in the order of their ids, its reference.
// The fake runs in this process, so the peak memory reported includes its page building. The
// pass alone is served pages made before it, as a 1C serves them from its own machine; the
// whole pass also has the fake make and encode each page when asked, on the pass's CPUs. Both
// are printed at the end beside the targets (15,000 products/s and 0.8 of the sorted import's
// rate). BENCH_SYNC_PRODUCTS sets the catalog's size (100,000 when unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogsync/worker.h"
#include "internal/httpserver/http.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;

const std::int64_t kProducts = [] {
  const char* set = std::getenv("BENCH_SYNC_PRODUCTS");
  return set && *set ? std::atoll(set) : std::int64_t{100000};
}();

// 1C ids are GUIDs: spread over the key space rather than arriving in order.
api2::Product catalogItem(std::int64_t i) {
  api2::Product product = fake1c::sampleProduct(i, fmt::format("{}.90", 50 + i % 200));
  const std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  product.external_id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", h >> 32,
                                    (h >> 16) & 0xffff, h & 0xfff, i & 0xffff, i);
  return product;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The time between consecutive page log lines: one page fetched, checked and written.
class PageTimer {
 public:
  void onLine(std::string_view line) {
    if (line.find("full_snapshot_page") == std::string_view::npos) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (last_) pages_.push_back(std::chrono::duration<double, std::milli>(now - *last_).count());
    last_ = now;
  }
  std::vector<double> pages() {
    std::lock_guard lock(mu_);
    return pages_;
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::vector<double> pages_;
};

std::int64_t queryNumber(const httpserver::Request& request, std::string_view key) {
  const std::string value = request.query(key);
  std::int64_t out = 0;
  std::from_chars(value.data(), value.data() + value.size(), out);
  return out;
}

// The service's side of a page made before the pass: 1C builds and encodes its pages on its own
// machine, and the reference leaves the making of the records out too. Each product's JSON is
// written once; a page joins the products it asks for inside the page's own members.
void servePreparedPages(fake1c::Service& service) {
  auto products = std::make_shared<std::vector<std::string>>();
  products->reserve(static_cast<size_t>(kProducts));
  for (std::int64_t i = 0; i < kProducts; ++i) {
    products->push_back(json::write(json::encode(catalogItem(i))));
  }
  const std::int64_t revision = service.status().current_revision;
  const std::string source = service.status().source;
  service.addMethod("/sync/full/page", [products, revision,
                                        source](const httpserver::Request& request) {
    const auto total = static_cast<std::int64_t>(products->size());
    const std::int64_t cursor = std::clamp<std::int64_t>(queryNumber(request, "cursor"), 0, total);
    const std::int64_t end = std::min(total, cursor + queryNumber(request, "limit"));
    api2::FullPage page;
    page.success = true;
    page.source = source;
    page.session_id = request.query("session_id");
    page.snapshot_revision = revision;
    page.total_products = total;
    page.cursor = cursor;
    page.next_cursor = end;
    page.has_more = end < total;
    page.rows_in_page = end - cursor;
    page.items.emplace();
    std::string body = json::write(json::encode(page));
    constexpr std::string_view kNoItems = R"("items":[])";
    std::string items = "\"items\":[";
    for (std::int64_t i = cursor; i < end; ++i) {
      if (i != cursor) items += ',';
      items += (*products)[static_cast<size_t>(i)];
    }
    items += ']';
    body.replace(body.find(kNoItems), kNoItems.size(), items);
    return fake1c::Reply{200, "application/json; charset=utf-8", std::move(body), {}};
  });
}

void fullSync(benchmark::State& state, bool prepared) {
  auto service = fake1c::Service::start().value();
  service->setCatalog(kProducts, catalogItem);
  if (prepared) servePreparedPages(*service);
  runtimecfg::RuntimeConfig config;
  config.source_connection_mode = "ws";
  config.ws_base_url = service->url();
  config.source_configuration = "Розница 2.3";

  // SCANLUME_BENCH_DIR puts the catalog elsewhere (/dev/shm: without the disk).
  const char* base = std::getenv("SCANLUME_BENCH_DIR");
  const testsupport::TempDir scratch(base ? std::filesystem::path(base)
                                          : std::filesystem::temp_directory_path());
  const std::filesystem::path& dir = scratch.path();
  PageTimer timer;
  log::ScopedSink sink([&](std::string_view line) { timer.onLine(line); });

  int run = 0;
  std::int64_t products = 0;
  for (auto _ : state) {
    catalogsync::WorkerOptions options;
    options.loadConfig = [&]() -> Result<runtimecfg::RuntimeConfig> { return config; };
    auto worker = catalogsync::Worker::NewWorker(
        (dir / fmt::format("run-{}", run++) / "catalog.sqlite3").string(), options);
    if (!worker) {
      state.SkipWithError(worker.error().message.c_str());
      return;
    }
    (*worker)->runOnce();
    const json::Value status = (*worker)->Status();
    if ((*worker)->phase() != "ready") {
      state.SkipWithError(status.find("last_error")->asString().c_str());
      return;
    }
    products = status.find("product_count")->toInt64().value_or(0);
  }

  std::vector<double> pages = timer.pages();
  std::ranges::sort(pages);
  state.counters["products"] = static_cast<double>(products);
  state.counters["products_per_s"] =
      benchmark::Counter(static_cast<double>(products) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  if (!pages.empty()) {
    double sum = 0;
    for (double p : pages) sum += p;
    state.counters["page_ms_mean"] = sum / static_cast<double>(pages.size());
    state.counters["page_ms_p50"] = pages[pages.size() / 2];
    state.counters["page_ms_max"] = pages.back();
  }
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

// The service builds and encodes each page when it is asked, on the CPUs of the pass.
void BM_FullSync(benchmark::State& state) {
  fullSync(state, false);
}
BENCHMARK(BM_FullSync)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The service's pages made before the pass, as a 1C on its own machine would: the pass alone.
void BM_FullSyncPrepared(benchmark::State& state) {
  fullSync(state, true);
}
BENCHMARK(BM_FullSyncPrepared)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The reference for the full sync: the same products written straight into a snapshot in the
// order of their ids (the import's best case), finalized and swapped in, without the transfer.
// The time spent making the records is left out. Target: the full sync at 0.8 of this rate or
// more.
void BM_ImportSorted(benchmark::State& state) {
  std::vector<std::int64_t> order(static_cast<size_t>(kProducts));
  std::vector<std::string> ids(order.size());
  for (std::int64_t i = 0; i < kProducts; ++i) {
    order[static_cast<size_t>(i)] = i;
    ids[static_cast<size_t>(i)] = catalogItem(i).external_id;
  }
  std::ranges::sort(
      order, {}, [&](std::int64_t i) -> const std::string& { return ids[static_cast<size_t>(i)]; });
  const char* base = std::getenv("SCANLUME_BENCH_DIR");
  const testsupport::TempDir scratch(base ? std::filesystem::path(base)
                                          : std::filesystem::temp_directory_path());
  const std::filesystem::path& dir = scratch.path();
  constexpr size_t kPage = 500;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = catalogdb::OpenCatalog((dir / "catalog.sqlite3").string()).value();
    state.ResumeTiming();
    auto snapshot = store->BeginSnapshot().value();
    std::vector<api2::Product> page;
    for (size_t first = 0; first < order.size(); first += kPage) {
      state.PauseTiming();
      page.clear();
      for (size_t k = first; k < std::min(first + kPage, order.size()); ++k) {
        page.push_back(catalogItem(order[k]));
      }
      state.ResumeTiming();
      if (auto applied = snapshot->ApplyPage(page); !applied) {
        state.SkipWithError(applied.error().message.c_str());
        return;
      }
    }
    if (auto done = snapshot->Finalize("key", "onec", "retail23", 1, 1, "2024-05-01T10:00:00Z");
        !done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    if (auto live = store->ActivateSnapshot(snapshot.get()); !live) {
      state.SkipWithError(live.error().message.c_str());
      return;
    }
  }
  state.counters["products"] = static_cast<double>(kProducts);
  state.counters["products_per_s"] =
      benchmark::Counter(static_cast<double>(kProducts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ImportSorted)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The download alone: the client's session calls for the same pages, checked and decoded
// but not stored, to tell the transfer's share of a full sync from the catalog writes'.
void BM_FetchPages(benchmark::State& state) {
  auto service = fake1c::Service::start().value();
  service->setCatalog(kProducts, catalogItem);
  const auto client =
      api2::NewHTTPSourceClient(service->apiURL(), "", "", std::chrono::seconds(30));
  std::vector<double> pages;
  for (auto _ : state) {
    auto start = client.FullStart({});
    if (!start) {
      state.SkipWithError(start.error().message.c_str());
      return;
    }
    std::int64_t cursor = 0;
    for (bool more = true; more;) {
      const auto begun = std::chrono::steady_clock::now();
      auto page = client.FullPage({}, start->session_id, cursor, 500);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      pages.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
              .count());
      cursor = page->next_cursor;
      more = page->has_more;
    }
    benchmark::DoNotOptimize(
        client.FullFinish({}, start->session_id, start->snapshot_revision, cursor));
  }
  std::ranges::sort(pages);
  double sum = 0;
  for (double p : pages) sum += p;
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["page_ms_mean"] = sum / static_cast<double>(pages.size());
  state.counters["page_ms_p50"] = pages[pages.size() / 2];
  state.counters["page_ms_max"] = pages.back();
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

BENCHMARK(BM_FetchPages)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Keeps the products per second of each benchmark for the summary beside the targets.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      if (auto rate = run.counters.find("products_per_s"); rate != run.counters.end()) {
        rates_[run.run_name.function_name] = rate->second.value;
      }
    }
  }

  void printSummary() const {
    constexpr double kTargetRate = 15000;
    constexpr double kTargetRatio = 0.8;
    const double import = rate("BM_ImportSorted");
    fmt::print("{} products; the bare sorted import (reference): {:.0f} products/s\n", kProducts,
               import);
    const auto line = [&](std::string_view what, const char* name) {
      const double pass = rate(name);
      if (pass <= 0) return;
      const double ratio = import > 0 ? pass / import : 0;
      fmt::print("{}: {:.0f} products/s (target >= {:.0f}) {}, {:.2f} of the import (target >= "
                 "{:.1f}) {}\n",
                 what, pass, kTargetRate, pass >= kTargetRate ? "ok" : "MISSED", ratio,
                 kTargetRatio, ratio >= kTargetRatio ? "ok" : "MISSED");
    };
    line("full sync, the pass alone (pages made before it)", "BM_FullSyncPrepared");
    line("full sync, whole (the fake making each page when asked)", "BM_FullSync");
  }

 private:
  [[nodiscard]] double rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
