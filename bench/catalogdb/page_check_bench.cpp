// The check of the catalog's pages that follows each open of the live file, at BENCH_CHECK_PRODUCTS
// (1,000,000) products: the time from the start to the first lookup and to the check's end, and
// a full landing while the check runs beside one landing after it.
//
// The catalog of each size is built once and kept in $TMPDIR/scanlume-bench-page-check (2.9 GB
// at a million products); each run opens a copy of it, so the swaps leave the kept file as it
// was. Delete the folder to build them again.
//
// Counters:
//   first_lookup_ms      start (OpenCatalog) to the first lookup answered
//   check_s              start to the end of the check that nothing ends early (the reference:
//                        how long a full would have waited for it before)
//   finish_during_ms     ActivateSnapshot of a full of BENCH_CHECK_FULL (10,000) products while
//                        the check runs (target: about finish_after_ms; it waits for no check)
//   finish_after_ms      the same full's ActivateSnapshot after the check has ended
//   check_cut_ms         from the finish's start to the end of the check it cut short
//   check_was_running    1 when the check was still running as the full landed

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/catalogdb/store_items.h"
#include "internal/catalogdb/catalog_store.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scanlume::Result;
using scanlume::api2::Product;
using scanlume::catalogbench::barcode;
using scanlume::catalogbench::product;
using scanlume::catalogdb::CatalogOptions;
using scanlume::catalogdb::CatalogStore;
using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 500;
constexpr std::int64_t kRevision = 1000;

int setting(const char* name, int unset) {
  const char* set = std::getenv(name);
  return set && *set ? std::atoi(set) : unset;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Builds a full of products [0, count) at `revision` beside the live catalog, unfinished.
Result<std::unique_ptr<scanlume::catalogdb::CatalogSnapshot>> buildFull(CatalogStore& store,
                                                                          int count,
                                                                          std::int64_t revision) {
  auto snapshot = store.BeginSnapshot();
  if (!snapshot) return scanlume::fail(snapshot.error());
  std::vector<Product> page;
  for (int first = 0; first < count; first += kPageSize) {
    page.clear();
    for (int i = first; i < std::min(first + kPageSize, count); ++i) {
      page.push_back(product(i, revision));
    }
    if (auto applied = (*snapshot)->ApplyPage(page); !applied) {
      return scanlume::fail(applied.error());
    }
  }
  if (auto done = (*snapshot)->Finalize("onec:retail", "onec", "retail", revision, revision,
                                        "2024-05-02T10:00:00Z");
      !done) {
    return scanlume::fail(done.error());
  }
  return std::move(*snapshot);
}

// The kept catalog of `products` products; built when missing.
Result<fs::path> keptCatalog(int products) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / "scanlume-bench-page-check";
  const fs::path file = folder / fmt::format("catalog-{}.sqlite3", products);
  const fs::path done = folder / fmt::format("catalog-{}.done", products);
  if (fs::exists(done) && fs::exists(file)) return file;
  // What a build cut short left of this size goes; the other sizes stay.
  for (const char* left : {"", ".next", ".last-good", "-wal", "-shm"}) {
    fs::remove(file.string() + left);
  }
  fs::create_directories(folder);
  {
    auto opened = scanlume::catalogdb::OpenCatalog(file.string());
    if (!opened) return scanlume::fail(opened.error());
    auto full = buildFull(**opened, products, kRevision);
    if (!full) return scanlume::fail(full.error());
    if (auto live = (*opened)->ActivateSnapshot(full->get()); !live) {
      return scanlume::fail(live.error());
    }
    if (auto closed = (*opened)->Close(); !closed) return scanlume::fail(closed.error());
  }
  fs::remove(file.string() + ".last-good");
  if (FILE* mark = std::fopen(done.c_str(), "w")) std::fclose(mark);
  return file;
}

// What the seams tell of the check of one open.
struct CheckWatch {
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> running = false;  // asked at every step of the check: no lock once set
  std::optional<Result<void>> ended;
  Clock::time_point endedAt;

  CatalogOptions options() {
    CatalogOptions options;
    options.whileChecking = [this](std::stop_token) {
      if (running.load(std::memory_order_relaxed)) return;
      std::lock_guard lock(mu);
      running = true;
      changed.notify_all();
    };
    options.checkEnded = [this](const Result<void>& checked) {
      std::lock_guard lock(mu);
      if (ended) return;  // the check of a file a swap opened
      ended = checked;
      endedAt = Clock::now();
      changed.notify_all();
    };
    return options;
  }
  void waitRunning() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return running || ended; });
  }
  Clock::time_point waitEnded() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended.has_value(); });
    return endedAt;
  }
  bool hasEnded() {
    std::lock_guard lock(mu);
    return ended.has_value();
  }
};

// The live catalog is a copy of the kept one in a scratch folder.
struct Copy {
  scanlume::testsupport::TempDir scratch;
  std::string path;
  explicit Copy(const fs::path& kept) : path((scratch.path() / "catalog.sqlite3").string()) {
    fs::copy_file(kept, path);
    // A log the close could not empty holds the file's last pages.
    if (const fs::path log = kept.string() + "-wal"; fs::exists(log)) {
      fs::copy_file(log, path + "-wal");
    }
  }
};

void BM_PageCheckAfterOpen(benchmark::State& state) {
  const int products = setting("BENCH_CHECK_PRODUCTS", 1000000);
  const int fullProducts = setting("BENCH_CHECK_FULL", 10000);
  auto kept = keptCatalog(products);
  if (!kept) {
    state.SkipWithError(kept.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    std::string failure = [&]() -> std::string {
      // The check left alone: its whole length, then a full after it.
      {
        Copy live(*kept);
        CheckWatch watch;
        const auto start = Clock::now();
        auto opened = scanlume::catalogdb::OpenCatalog(live.path, watch.options());
        if (!opened) return opened.error().message;
        CatalogStore& store = **opened;
        auto found = store.Lookup(barcode(products / 2, 0));
        if (!found || !found->Found) return "the first lookup missed";
        state.counters["first_lookup_ms"] = millis(Clock::now() - start);
        const auto ended = watch.waitEnded();
        state.counters["check_s"] = millis(ended - start) / 1000;
        if (!*watch.ended) return "the check failed: " + watch.ended->error().message;
        auto full = buildFull(store, fullProducts, kRevision + 1);
        if (!full) return full.error().message;
        const auto finishing = Clock::now();
        if (auto done = store.ActivateSnapshot(full->get()); !done) return done.error().message;
        state.counters["finish_after_ms"] = millis(Clock::now() - finishing);
      }
      // A full landing while the check runs.
      Copy live(*kept);
      CheckWatch watch;
      auto opened = scanlume::catalogdb::OpenCatalog(live.path, watch.options());
      if (!opened) return opened.error().message;
      CatalogStore& store = **opened;
      watch.waitRunning();
      auto full = buildFull(store, fullProducts, kRevision + 1);
      if (!full) return full.error().message;
      state.counters["check_was_running"] = watch.hasEnded() ? 0 : 1;
      const auto finishing = Clock::now();
      if (auto done = store.ActivateSnapshot(full->get()); !done) return done.error().message;
      state.counters["finish_during_ms"] = millis(Clock::now() - finishing);
      state.counters["check_cut_ms"] = millis(watch.waitEnded() - finishing);
      return "";
    }();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  state.counters["products"] = products;
}
BENCHMARK(BM_PageCheckAfterOpen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
