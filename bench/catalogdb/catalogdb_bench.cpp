// The catalog database at store scale: 100,000 products with about 1.2 variants, 2 barcodes,
// 3 prices, 2 stocks, 1 image and 5 attributes each. The benchmarks share one catalog file,
// built by the import benchmark (or on first use), in a scratch folder.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/catalogdb/catalog_store.h"

namespace {

using scanlume::api2::Decimal;
using scanlume::api2::Product;
using scanlume::catalogdb::CatalogStore;
namespace json = scanlume::json;

constexpr int kProducts = 100000;
constexpr int kPageSize = 500;
constexpr std::int64_t kSnapshotRevision = 1000;

// 1C ids are GUIDs: spread over the key space rather than arriving in order.
std::string productId(int i) {
  const std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", h >> 32, (h >> 16) & 0xffff, h & 0xfff,
                     i & 0xffff, static_cast<std::uint64_t>(i));
}

std::string barcode(int product, int n) {
  return fmt::format("46{:09}{}", product, n);
}

// Every fifth product has a second characteristic, which takes one of the two barcodes.
Product product(int i, std::int64_t revision, int priceShift = 0) {
  Product p;
  p.external_id = productId(i);
  p.revision = revision;
  p.change_token = fmt::format("ct-{}-{}", i, revision);
  p.changed_at = "2024-05-01T10:00:00";
  p.code = fmt::format("{:08}", i);
  p.article = fmt::format("ART-{}", i % 5000);
  p.name = fmt::format("Молоко пастеризованное 3,2% «Домик» {} л", i % 3 + 1);
  p.base_unit = "шт";
  p.category_id = fmt::format("cat-{}", i % 200);
  p.category = "Молочные продукты";
  p.weight = Decimal{fmt::format("{}.{:03}", i % 10, i % 1000)};
  p.attributes.set("brand", "Домик в деревне");
  p.attributes.set("fat", json::Number{"3.20"});
  p.attributes.set("country", "RU");
  p.attributes.set("shelf_days", i % 30);
  p.attributes.set("organic", i % 7 == 0);
  p.images = {
      {fmt::format("img-{}", i), fmt::format("{:064x}", i), "image/jpeg", "jpg", 800, 600, 1, 0}};
  const bool twoVariants = i % 5 == 0;
  auto& variants = p.variants.emplace();
  for (int v = 0; v < (twoVariants ? 2 : 1); ++v) {
    auto& variant = variants.emplace_back();
    variant.characteristic_id = v == 0 ? "" : fmt::format("char-{}", i);
    variant.characteristic = v == 0 ? "" : "1 л";
    variant.unit = "шт";
    variant.barcodes = twoVariants ? std::vector<std::string>{barcode(i, v)}
                                   : std::vector<std::string>{barcode(i, 0), barcode(i, 1)};
    if (v == 0) {
      const int price = 50 + (i + priceShift) % 200;
      variant.prices = {
          {"retail", "Розничная", Decimal{fmt::format("{}.90", price)}, "RUB", "шт", ""},
          {"promo", "Акция", Decimal{fmt::format("{}.50", price - 5)}, "RUB", "шт", ""},
          {"opt", "Оптовая", Decimal{fmt::format("{}.00", price - 10)}, "RUB", "шт", ""}};
      variant.price_found = true;
      variant.retail_price = variant.prices[0].value;
      variant.price_type = "Розничная";
      variant.currency = "RUB";
      variant.stocks = {{"main", "Торговый зал", Decimal{fmt::format("{}", i % 50)},
                         Decimal{fmt::format("{}.5", i % 40)}},
                        {"store", "Склад", Decimal{"12.000"}, Decimal{"10"}}};
    }
  }
  return p;
}

struct SharedCatalog {
  std::filesystem::path folder;
  std::unique_ptr<CatalogStore> store;
  bool imported = false;

  SharedCatalog() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "catalogdb-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    auto opened = scanlume::catalogdb::OpenCatalog((folder / "catalog.sqlite3").string());
    if (!opened) std::abort();
    store = std::move(*opened);
  }
  ~SharedCatalog() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

SharedCatalog& shared() {
  static SharedCatalog catalog;
  return catalog;
}

// Products in the order a source sends them: as they come (ids spread over the key space) or
// sorted by id (a source that pages by its key).
std::vector<int> arrivalOrder(bool byId) {
  std::vector<int> order(kProducts);
  for (int i = 0; i < kProducts; ++i) order[static_cast<size_t>(i)] = i;
  if (byId) {
    std::vector<std::string> ids(order.size());
    for (int i = 0; i < kProducts; ++i) ids[static_cast<size_t>(i)] = productId(i);
    std::ranges::sort(order, {},
                      [&](int i) -> const std::string& { return ids[static_cast<size_t>(i)]; });
  }
  return order;
}

// Builds the whole catalog through snapshot pages and swaps it in; the time spent making the
// records is left out when a benchmark state is given.
std::string importCatalog(benchmark::State* state, bool byId) {
  CatalogStore& store = *shared().store;
  if (state) state->PauseTiming();
  const std::vector<int> order = arrivalOrder(byId);
  if (state) state->ResumeTiming();
  auto snapshot = store.BeginSnapshot();
  if (!snapshot) return snapshot.error().message;
  std::vector<Product> page;
  for (size_t first = 0; first < order.size(); first += kPageSize) {
    if (state) state->PauseTiming();
    page.clear();
    for (size_t k = first; k < std::min(first + kPageSize, order.size()); ++k) {
      page.push_back(product(order[k], 1 + order[k] % 900));
    }
    if (state) state->ResumeTiming();
    if (auto applied = (*snapshot)->ApplyPage(page); !applied) return applied.error().message;
  }
  if (auto done = (*snapshot)->Finalize("onec:retail", "onec", "retail", kSnapshotRevision,
                                        kSnapshotRevision, "2024-05-01T10:00:00Z");
      !done) {
    return done.error().message;
  }
  if (auto live = store.ActivateSnapshot(snapshot->get()); !live) return live.error().message;
  shared().imported = true;
  return "";
}

CatalogStore& catalog() {
  if (!shared().imported) {
    if (std::string failed = importCatalog(nullptr, false); !failed.empty()) std::abort();
  }
  return *shared().store;
}

// Arg 0: products arrive as the source lists them; 1: sorted by id.
void BM_ImportThroughPages(benchmark::State& state) {
  for (auto _ : state) {
    if (std::string failed = importCatalog(&state, state.range(0) != 0); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  state.counters["products_per_s"] =
      benchmark::Counter(static_cast<double>(kProducts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportThroughPages)
    ->ArgName("ids_sorted")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

using Clock = std::chrono::steady_clock;

// Looks up random barcodes of the catalog and reports the latency percentiles in µs.
void measureLookups(benchmark::State& state, CatalogStore& store, int count,
                    const std::atomic<bool>* until = nullptr) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, kProducts - 1);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  int misses = 0;
  for (int n = 0; n < count || (until && !until->load()); ++n) {
    const int i = pick(random);
    const std::string code = barcode(i, i % 5 == 0 ? 0 : n % 2);
    const auto start = Clock::now();
    auto found = store.Lookup(code);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!found || !found->Found || !found->PriceFound) ++misses;
  }
  if (misses > 0) state.SkipWithError("lookups missed");
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["lookups"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

void BM_LookupOneThread(benchmark::State& state) {
  CatalogStore& store = catalog();
  for (auto _ : state) measureLookups(state, store, 200000);
}
BENCHMARK(BM_LookupOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lookups while another thread applies delta batches of state.range(0) changed products back
// to back, as fast as the store takes them.
void BM_LookupWhileDeltasCommit(benchmark::State& state) {
  CatalogStore& store = catalog();
  const int batchSize = static_cast<int>(state.range(0));
  static std::int64_t revision = kSnapshotRevision;
  std::atomic<bool> stop = false;
  std::atomic<int> batches = 0;
  std::string failure;
  std::thread writer([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kProducts - 1);
    while (!stop.load()) {
      std::vector<Product> batch;
      for (int k = 0; k < batchSize; ++k) batch.push_back(product(pick(random), ++revision, k + 1));
      if (auto applied = store.ApplyChanges(batch, revision); !applied) {
        failure = applied.error().message;
        return;
      }
      ++batches;
    }
  });
  for (auto _ : state) measureLookups(state, store, 50000);
  stop = true;
  writer.join();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.counters["delta_batches"] = batches.load();
  state.counters["changes_per_s"] = benchmark::Counter(
      static_cast<double>(batches.load()) * batchSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LookupWhileDeltasCommit)
    ->ArgName("batch")
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExportAll(benchmark::State& state) {
  CatalogStore& store = catalog();
  for (auto _ : state) {
    auto exported = store.ExportAll();
    if (!exported || exported->size() != static_cast<size_t>(kProducts)) {
      state.SkipWithError(exported ? "export lost products" : exported.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ExportAll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Lookups keep being answered while an export reads the whole catalog.
void BM_LookupDuringExport(benchmark::State& state) {
  CatalogStore& store = catalog();
  std::atomic<bool> exported = false;
  std::thread exporter([&] {
    (void)store.ExportAll();
    exported = true;
  });
  for (auto _ : state) measureLookups(state, store, 1000, &exported);
  exporter.join();
}
BENCHMARK(BM_LookupDuringExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyPriceTypes(benchmark::State& state) {
  CatalogStore& store = catalog();
  for (auto _ : state) {
    if (auto applied = store.ApplyPriceTypes("RETAIL", "promo"); !applied) {
      state.SkipWithError(applied.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ApplyPriceTypes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
