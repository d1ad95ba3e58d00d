// The catalog database at store scale: 100,000 products with about 1.2 variants, 2 barcodes,
// 3 prices, 2 stocks, 1 image and 5 attributes each. The benchmarks share one catalog file,
// built by the import benchmark (or on first use), in a scratch folder.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogdb/store_items.h"
#include "internal/catalogdb/catalog_store.h"
#include "testing/support/temp_dir.h"

namespace {

using scanlume::api2::Product;
using scanlume::catalogbench::barcode;
using scanlume::catalogbench::product;
using scanlume::catalogbench::productId;
using scanlume::catalogdb::CatalogStore;

constexpr int kProducts = 100000;
constexpr int kPageSize = 500;
constexpr std::int64_t kSnapshotRevision = 1000;

struct SharedCatalog {
  scanlume::testsupport::TempDir scratch;
  const std::filesystem::path& folder = scratch.path();
  std::unique_ptr<CatalogStore> store;
  bool imported = false;

  SharedCatalog() {
    auto opened = scanlume::catalogdb::OpenCatalog((folder / "catalog.sqlite3").string());
    if (!opened) std::abort();
    store = std::move(*opened);
  }
};

SharedCatalog& shared() {
  static SharedCatalog catalog;
  return catalog;
}

// BENCH_IMPORT_PRODUCTS sets the import benchmark's size (100,000 when unset); the other
// benchmarks look up the first 100,000 products.
int importProducts() {
  const char* set = std::getenv("BENCH_IMPORT_PRODUCTS");
  return set && *set ? std::atoi(set) : kProducts;
}

// Products in the order a source sends them: as they come (ids spread over the key space) or
// sorted by id (a source that pages by its key).
std::vector<int> arrivalOrder(bool byId) {
  const int n = importProducts();
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  if (byId) {
    std::vector<std::string> ids(order.size());
    for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = productId(i);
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
  const auto finalizing = std::chrono::steady_clock::now();
  if (auto done = (*snapshot)->Finalize("onec:retail", "onec", "retail", kSnapshotRevision,
                                        kSnapshotRevision, "2024-05-01T10:00:00Z");
      !done) {
    return done.error().message;
  }
  if (state) {
    state->counters["finalize_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - finalizing).count();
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

// Arg 0: products arrive as the source lists them; 1: sorted by id. finalize_s: the time of
// Finalize (the staged rows moved into the file in key order, the reader indexes built).
void BM_ImportThroughPages(benchmark::State& state) {
  for (auto _ : state) {
    if (std::string failed = importCatalog(&state, state.range(0) != 0); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  state.counters["products_per_s"] = benchmark::Counter(
      static_cast<double>(importProducts()) * static_cast<double>(state.iterations()),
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

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Lookup times in µs, and the lookups that failed or missed.
struct Lookups {
  std::vector<double> micros;
  int failed = 0;

  void add(const Lookups& other) {
    micros.insert(micros.end(), other.micros.begin(), other.micros.end());
    failed += other.failed;
  }
};

// Looks up random barcodes of the first kProducts products, `count` of them or until `until`.
Lookups lookUp(CatalogStore& store, int count, const std::atomic<bool>* until = nullptr,
               unsigned seed = 42) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(0, kProducts - 1);
  Lookups done;
  done.micros.reserve(static_cast<size_t>(count));
  for (int n = 0; n < count || (until && !until->load()); ++n) {
    const int i = pick(random);
    const std::string code = barcode(i, i % 5 == 0 ? 0 : n % 2);
    const auto start = Clock::now();
    auto found = store.Lookup(code);
    done.micros.push_back(micros(Clock::now() - start));
    if (!found || !found->Found || !found->PriceFound) ++done.failed;
  }
  return done;
}

// The lookups' count, failures and latency percentiles, as counters with the given prefix.
void report(benchmark::State& state, Lookups& done, const std::string& prefix = "") {
  if (done.micros.empty()) return;
  std::sort(done.micros.begin(), done.micros.end());
  auto at = [&](double q) {
    return done.micros[static_cast<size_t>(q * static_cast<double>(done.micros.size() - 1))];
  };
  state.counters[prefix + "lookups"] = static_cast<double>(done.micros.size());
  state.counters[prefix + "failed"] = done.failed;
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "p99.9_us"] = at(0.999);
  state.counters[prefix + "max_us"] = done.micros.back();
}

void measureLookups(benchmark::State& state, CatalogStore& store, int count,
                    const std::atomic<bool>* until = nullptr) {
  Lookups done = lookUp(store, count, until);
  if (done.failed > 0) state.SkipWithError("lookups missed");
  report(state, done);
}

void BM_LookupOneThread(benchmark::State& state) {
  CatalogStore& store = catalog();
  for (auto _ : state) measureLookups(state, store, 200000);
}
BENCHMARK(BM_LookupOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lookups from state.range(1) threads while another thread applies delta batches of
// state.range(0) changed products back to back, as fast as the store takes them. Target: p99
// under 2 ms.
void BM_LookupWhileDeltasCommit(benchmark::State& state) {
  CatalogStore& store = catalog();
  const int batchSize = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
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
  Lookups all;
  for (auto _ : state) {
    std::vector<Lookups> each(static_cast<size_t>(threads));
    std::vector<std::thread> lookers;
    for (int t = 0; t < threads; ++t) {
      lookers.emplace_back([&, t] {
        each[static_cast<size_t>(t)] = lookUp(store, 50000 / threads, nullptr, 42 + t);
      });
    }
    for (std::thread& looker : lookers) looker.join();
    for (const Lookups& done : each) all.add(done);
  }
  stop = true;
  writer.join();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  if (all.failed > 0) state.SkipWithError("lookups missed");
  report(state, all);
  state.counters["delta_batches"] = batches.load();
  state.counters["changes_per_s"] = benchmark::Counter(
      static_cast<double>(batches.load()) * batchSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LookupWhileDeltasCommit)
    ->ArgNames({"batch", "threads"})
    ->ArgsProduct({{10, 100, 500}, {1, 4}})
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

int swapProducts() {
  const char* set = std::getenv("BENCH_SWAP_PRODUCTS");
  return set && *set ? std::atoi(set) : 1000000;
}

// A full snapshot of BENCH_SWAP_PRODUCTS (1,000,000) products is built beside the live
// catalog and swapped in while four threads look up barcodes, twice: the second swap replaces a
// live catalog of that size and leaves one as large behind (.last-good, a copy of the live file
// made before its build, as the swap before would have left it) to be deleted, as in a store
// that replaces its catalog with the next. Counters of the second: the lookups in the two
// seconds before the build starts (before_: the reference, which shows what the machine's load
// alone makes them wait), while the snapshot was built (build_), while ActivateSnapshot ran
// (swap_) and in the second after it (after_); replaced_MiB, the size of the file deleted;
// the build's pages_s and finalize_s (the staged rows moved into the file in key order) and its
// rate, build_products_per_s.
// Targets: no lookup fails, none waits more than 50 ms. Runs last: the catalog it leaves is the
// large one. On a machine busy with other work the lookups wait for a processor as often as for
// the store (before_ shows how long); run at a raised priority (nice -n -15) to see the swap's
// own cost.
void BM_SnapshotSwapWhileLookupsRun(benchmark::State& state) {
  CatalogStore& store = catalog();
  const int products = swapProducts();
  constexpr int kThreads = 4;
  enum Phase { before, building, swapping, after };
  bool replacesLarge = false;
  for (auto _ : state) {
    if (replacesLarge) {
      const std::string lastGood = store.path() + ".last-good";
      std::error_code failed;
      std::filesystem::copy_file(store.path(), lastGood,
                                 std::filesystem::copy_options::overwrite_existing, failed);
      if (failed) {
        state.SkipWithError(failed.message().c_str());
        return;
      }
      state.counters["replaced_MiB"] =
          static_cast<double>(std::filesystem::file_size(lastGood)) / (1024.0 * 1024.0);
    }
    replacesLarge = true;
    std::atomic<int> phase = before;
    std::atomic<bool> stop = false;
    std::vector<std::array<Lookups, 4>> each(kThreads);
    std::vector<std::thread> lookers;
    for (int t = 0; t < kThreads; ++t) {
      lookers.emplace_back([&, t] {
        std::mt19937 random(100 + t);
        std::uniform_int_distribution<int> pick(0, kProducts - 1);
        while (!stop.load()) {
          const int i = pick(random);
          const auto start = Clock::now();
          const int startPhase = phase.load();
          auto found = store.Lookup(barcode(i, 0));
          const double took = micros(Clock::now() - start);
          // A lookup that waited for the swap counts toward it, whenever it began.
          Lookups& into = each[static_cast<size_t>(t)][static_cast<size_t>(
              std::max(startPhase, std::min<int>(phase.load(), swapping)))];
          into.micros.push_back(took);
          if (!found || !found->Found || !found->PriceFound) ++into.failed;
        }
      });
    }
    std::string failure = [&]() -> std::string {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      phase = building;
      const auto built = Clock::now();
      auto snapshot = store.BeginSnapshot();
      if (!snapshot) return snapshot.error().message;
      std::vector<Product> page;
      for (int first = 0; first < products; first += kPageSize) {
        page.clear();
        for (int i = first; i < std::min(first + kPageSize, products); ++i) {
          page.push_back(product(i, kSnapshotRevision + 1));
        }
        if (auto applied = (*snapshot)->ApplyPage(page); !applied) return applied.error().message;
      }
      const auto finalizing = Clock::now();
      if (auto done = (*snapshot)->Finalize("onec:retail", "onec", "retail", kSnapshotRevision + 1,
                                            kSnapshotRevision + 1, "2024-05-02T10:00:00Z");
          !done) {
        return done.error().message;
      }
      state.counters["pages_s"] = micros(finalizing - built) / 1e6;
      state.counters["finalize_s"] = micros(Clock::now() - finalizing) / 1e6;
      state.counters["build_products_per_s"] = products / (micros(Clock::now() - built) / 1e6);
      phase = swapping;
      const auto start = Clock::now();
      auto live = store.ActivateSnapshot(snapshot->get());
      state.counters["activate_ms"] = micros(Clock::now() - start) / 1000;
      phase = after;
      if (!live) return live.error().message;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return "";
    }();
    stop = true;
    for (std::thread& looker : lookers) looker.join();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    const char* prefixes[] = {"before_", "build_", "swap_", "after_"};
    int failed = 0;
    for (int p = before; p <= after; ++p) {
      Lookups merged;
      for (auto& lookups : each) merged.add(lookups[static_cast<size_t>(p)]);
      failed += merged.failed;
      report(state, merged, prefixes[p]);
    }
    if (failed > 0) state.SkipWithError("lookups failed or missed");
  }
  state.counters["products"] = products;
}
BENCHMARK(BM_SnapshotSwapWhileLookupsRun)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
