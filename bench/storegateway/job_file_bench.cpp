// A full upload's job file of many products: written item by item as the catalog export hands
// them over, then read the way the upload reads it (one pass to check it, one to walk the items
// as they are sent). The memory either takes must not grow with the catalog: the peak resident
// memory above what the process held before ("rss_growth_MB", from VmHWM after resetting it
// through /proc/self/clear_refs) is printed beside the file's size. BENCH_JOB_ITEMS sets the
// number of products (100,000 by default; 1,000,000 is the size that once ran out of memory).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/connector/storegateway/catalog_jobs.h"
#include "internal/clock/clock.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/process_memory.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;

double growthMB(std::uint64_t beforeKiB) {
  return (static_cast<double>(testsupport::statusKiB("VmHWM")) - static_cast<double>(beforeKiB)) /
         1024.0;
}

int jobItems() {
  const char* set = getenv("BENCH_JOB_ITEMS");
  return set ? std::atoi(set) : 100000;
}

void BM_JobFile(benchmark::State& state) {
  const int count = jobItems();
  const testsupport::TempDir scratch;
  const std::filesystem::path dir = scratch.path() / "jobs";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    testsupport::resetPeak();
    std::uint64_t before = testsupport::statusKiB("VmRSS");
    auto started = std::chrono::steady_clock::now();
    auto written = storegateway::writeServerCatalogJob(
        dir, {"full", "onec", "retail", 1, 1, {}, ""},
        [&](const storegateway::ItemVisitor& visit) -> Result<void> {
          for (int i = 0; i < count; ++i) {
            api2::Product item = fake1c::sampleProduct(i, fmt::format("{}.90", 50 + i % 400));
            if (auto visited = visit(item); !visited) return visited;
          }
          return {};
        },
        clock::systemClock());
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
    const double writeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["write_rss_growth_MB"] = growthMB(before);

    const auto file = storegateway::listOutboxJobs(dir).front();
    testsupport::resetPeak();
    before = testsupport::statusKiB("VmRSS");
    started = std::chrono::steady_clock::now();
    auto job = storegateway::readOutboxJob(file);
    std::size_t walked = 0;
    auto read = job ? job->items([&](const api2::Product&) -> Result<void> {
      ++walked;
      return {};
    })
                    : Result<void>(fail(job.error()));
    if (!read || walked != static_cast<std::size_t>(count)) {
      state.SkipWithError(read ? "items lost" : read.error().message.c_str());
      break;
    }
    const double readSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["read_rss_growth_MB"] = growthMB(before);
    state.counters["file_MB"] = std::filesystem::file_size(file) / 1048576.0;
    state.counters["written_items_per_s"] = count / writeSeconds;
    state.counters["read_items_per_s"] = count / readSeconds;  // both passes
  }
}
BENCHMARK(BM_JobFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
