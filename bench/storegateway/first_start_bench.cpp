// The first start of the upload queue on a catalog the cloud service has never had: the
// price-slot check (no signature yet: the catalog is re-priced and queued whole) and the
// initial full upload (the service lacks the newest revision) are both due, as they are after
// the store's 1C system pushed its catalog for the first time. The store is bound to a delivery
// service that does not answer, so the jobs stay in the outbox (the worker's failed attempt
// is counted with the rest). Reports the full jobs queued, the outbox's size, the bytes the
// process handed to write() during the start (the catalog's re-pricing included) and its CPU.
// BENCH_FIRST_START_PRODUCTS sets the catalog's size (100,000 by default; 1,000,000 is the size
// at which the catalog was once written twice).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/connector/storegateway/catalog_jobs.h"
#include "cmd/connector/storegateway/catalog_uploader.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/catalogdb/catalog_store.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
namespace fs = std::filesystem;

constexpr int kPage = 1000;

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "first start bench: " << what << "\n";
  std::exit(1);
}

int products() {
  const char* set = std::getenv("BENCH_FIRST_START_PRODUCTS");
  return set && *set ? std::atoi(set) : 100000;
}

// The bytes this process has handed to write() so far.
std::int64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The catalog as a finished snapshot of the store's 1C system leaves it.
void fillCatalog(catalogdb::CatalogStore& catalog, int count) {
  auto snapshot = catalog.BeginSnapshot();
  if (!snapshot) quit(snapshot.error().message);
  std::vector<api2::Product> page;
  for (int i = 0; i < count; ++i) {
    page.push_back(fake1c::sampleProduct(i, fmt::format("{}.90", 50 + i % 400)));
    if (page.size() == kPage || i + 1 == count) {
      if (auto applied = (*snapshot)->ApplyPage(page); !applied) quit(applied.error().message);
      page.clear();
    }
  }
  if (auto done = (*snapshot)->Finalize("onec", "onec", "retail23", 1, 1, "2024-05-01T10:00:00Z");
      !done) {
    quit(done.error().message);
  }
  if (auto live = catalog.ActivateSnapshot(snapshot->get()); !live) quit(live.error().message);
}

void BM_FirstStart(benchmark::State& state) {
  const int count = products();
  runtimecfg::RuntimeConfig config;
  config.price_type_1_id = "retail";
  config.price_type_2_id = "opt";
  auto load = [config] { return Result<runtimecfg::RuntimeConfig>(config); };
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    auto hub = storegateway::openHub(dir.path(), {.loadConfig = load, .clock = nullptr});
    if (!hub) quit(hub.error().message);
    fillCatalog(*hub->catalog(), count);
    // Port 9 (discard) is closed here: every call is refused at once.
    std::ofstream(dir.path() / "corvel-delivery-binding.json")
        << R"({"active":true,"server_url":"http://127.0.0.1:9","installation_token":"t"})";
    const fs::path signature = dir.path() / "DataHub" / "price-slots.signature";
    state.ResumeTiming();

    const std::int64_t writtenBefore = writtenBytes();
    const double cpuBefore = processCPUSeconds();
    const auto started = std::chrono::steady_clock::now();
    {
      storegateway::CatalogUploader uploader(
          {.dataDir = dir.path(), .clock = nullptr, .hub = &*hub, .loadConfig = load});
      // As the gateway starts them: the worker (its initial check 2 s on), then the price-slot
      // check in its task.
      uploader.start();
      uploader.startPriceSlotCheck();
      // Both checks have begun once the price-slot check is done and the initial one is due.
      while (!fs::exists(signature) ||
             std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }  // stopping waits for both
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::int64_t outbox = 0;
    int fullJobs = 0;
    for (const fs::path& job : storegateway::listOutboxJobs(dir.path())) {
      outbox += static_cast<std::int64_t>(fs::file_size(job));
      fullJobs += job.filename().string().starts_with("full-");
    }
    state.counters["full_jobs"] = fullJobs;
    state.counters["outbox_MB"] = static_cast<double>(outbox) / 1e6;
    state.counters["written_MB"] = static_cast<double>(writtenBytes() - writtenBefore) / 1e6;
    state.counters["cpu_s"] = processCPUSeconds() - cpuBefore;
    state.counters["seconds"] = seconds;
  }
  state.counters["products"] = count;
}
BENCHMARK(BM_FirstStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
