// The size of the DataHub catalog's write-ahead log under a store's steady load: price lookups
// at 165 a second from four threads while a delta batch arrives every 10 seconds, for 30 minutes.
// Prints the log's size every 30 seconds, then its largest and its last size.
//
//   bench_catalogdb_wal_soak [minutes=30] [products=100000] [changes per delta=50]
//
// Target: the log stays bounded (it does not grow with the run's length).

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogdb/store_items.h"
#include "internal/catalogdb/catalog_store.h"
#include "testing/support/temp_dir.h"

namespace {

using scanlume::catalogbench::barcode;
using scanlume::catalogbench::product;
using scanlume::catalogdb::CatalogStore;
using Clock = std::chrono::steady_clock;

constexpr int kLookupThreads = 4;
constexpr double kLookupsPerSecond = 165;
constexpr auto kDeltaPeriod = std::chrono::seconds(10);
constexpr auto kReportPeriod = std::chrono::seconds(30);
constexpr std::int64_t kSnapshotRevision = 1000;
constexpr int kPageSize = 500;

int argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

double mebibytes(std::uintmax_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The error_code overload keeps a log that does not exist from throwing; it counts as 0 bytes.
std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Stops at the first failed step and returns false; the && at the end keeps a snapshot whose
// Finalize failed from being activated.
bool load(CatalogStore& store, int products) {
  auto snapshot = store.BeginSnapshot();
  if (!snapshot) return false;
  std::vector<scanlume::api2::Product> page;
  for (int first = 0; first < products; first += kPageSize) {
    page.clear();
    for (int i = first; i < std::min(first + kPageSize, products); ++i) {
      // Loaded revisions run from 1 to 900, below kSnapshotRevision, so each delta record,
      // numbered from 1001, is newer than the one it replaces.
      page.push_back(product(i, 1 + i % 900));
    }
    if (!(*snapshot)->ApplyPage(page)) return false;
  }
  return (*snapshot)->Finalize("onec:retail", "onec", "retail", kSnapshotRevision,
                               kSnapshotRevision, "2024-05-01T10:00:00Z") &&
         store.ActivateSnapshot(snapshot->get());
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argument(argc, argv, 1, 30);
  const int products = argument(argc, argv, 2, 100000);
  const int changes = argument(argc, argv, 3, 50);
  // Declared before the store so that it is destroyed after it: the folder outlives the open
  // database.
  scanlume::testsupport::TempDir scratch;
  const std::string path = scratch.file("DataHub/catalog.db");
  // SQLite keeps the write-ahead log beside the database, under the same name with this suffix.
  const std::string wal = path + "-wal";
  auto opened = scanlume::catalogdb::OpenCatalog(path);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().message);
    return 1;
  }
  CatalogStore& store = **opened;
  if (!load(store, products)) {
    fmt::print(stderr, "the catalog could not be loaded\n");
    return 1;
  }
  fmt::print("{} products, {} lookups/s from {} threads, {} changes every {} s, {} min\n", products,
             kLookupsPerSecond, kLookupThreads, changes, kDeltaPeriod.count(), minutes);

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::minutes(minutes);
  std::atomic<std::int64_t> lookups = 0;
  std::atomic<std::int64_t> failures = 0;
  // Declared after the store and the counters, so an early return stops and joins these threads
  // while what they use still exists.
  std::vector<std::jthread> lookers;
  for (int t = 0; t < kLookupThreads; ++t) {
    lookers.emplace_back([&, t](std::stop_token stop) {
      std::mt19937 random(42 + static_cast<unsigned>(t));
      std::uniform_int_distribution<int> pick(0, products - 1);
      // Each thread takes its share of the rate, the four offset from one another.
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(kLookupThreads / kLookupsPerSecond));
      // A thread's period is 4 / 165 s, about 24.2 ms, so the threads start about 6.1 ms apart.
      Clock::time_point next = start + period * t / kLookupThreads;
      while (next < end && !stop.stop_requested()) {
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from now: after a slow lookup the thread catches up
        // without sleeping, and the average rate holds.
        next += period;
        const int i = pick(random);
        // Both codes exist for each loaded product; multiples of five use 0 because their code 1
        // belongs to the variant without prices.
        auto found = store.Lookup(barcode(i, i % 5 == 0 ? 0 : 1));
        ++lookups;
        if (!found || !found->Found) ++failures;
      }
    });
  }

  std::int64_t revision = kSnapshotRevision;
  std::int64_t deltas = 0;
  std::uintmax_t largest = 0;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, products - 1);
  Clock::time_point nextDelta = start + kDeltaPeriod;
  Clock::time_point nextReport = start + kReportPeriod;
  // Also raises the largest size seen, so a report counts as a sample. Only the main thread
  // touches the delta count and the sizes, while the lookup counters are atomic.
  const auto report = [&](Clock::time_point now) {
    const std::uintmax_t size = fileSize(wal);
    largest = std::max(largest, size);
    fmt::print("t={:5.0f} s  wal={:7.2f} MiB  deltas={}  lookups={}  failed={}\n",
               std::chrono::duration<double>(now - start).count(), mebibytes(size), deltas,
               lookups.load(), failures.load());
    std::fflush(stdout);
  };
  // Ends once the next delta would fall on or after the end: a run of 1 minute applies five, at 10
  // to 50 s.
  while (nextDelta < end) {
    // Wakes for whichever is due first. When both are due, as at 30 s, the delta goes first and
    // the report includes it.
    std::this_thread::sleep_until(std::min(nextDelta, nextReport));
    const Clock::time_point now = Clock::now();
    if (now >= nextDelta) {
      std::vector<scanlume::api2::Product> batch;
      // Revisions rise through the batch, and the last one is passed to ApplyChanges: with 50
      // changes the first batch holds 1001 to 1050. A product picked twice appears twice, the
      // later record with the higher revision. The shift k + 1 moves the price away from the
      // loaded one unless it is a multiple of 200.
      for (int k = 0; k < changes; ++k) batch.push_back(product(pick(random), ++revision, k + 1));
      if (auto applied = store.ApplyChanges(batch, revision); !applied) {
        fmt::print(stderr, "delta: {}\n", applied.error().message);
        return 1;
      }
      ++deltas;
      // Sampled right after each delta too, since growth between two reports could otherwise be
      // missed.
      largest = std::max(largest, fileSize(wal));
      nextDelta += kDeltaPeriod;
    }
    if (now >= nextReport) {
      report(now);
      nextReport += kReportPeriod;
    }
  }
  // Destroying each jthread requests its stop and joins it, so the lookups end soon after the last
  // delta and the final report reads counts that no longer change.
  lookers.clear();
  report(Clock::now());
  fmt::print("wal largest={:.2f} MiB end={:.2f} MiB\n", mebibytes(largest),
             mebibytes(fileSize(wal)));
  // The exit status reflects lookups alone; the log's size is printed for the reader to judge and
  // does not affect it.
  return failures.load() == 0 ? 0 : 1;
}
