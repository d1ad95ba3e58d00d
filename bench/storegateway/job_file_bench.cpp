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

namespace {

using namespace scanlume;

api2::Product product(int i) {
  api2::Product p;
  p.external_id = fmt::format("{:08x}-0000-4000-8000-{:012}", i * 2654435761u, i);
  p.revision = 1;
  p.code = fmt::format("{:08}", i);
  p.name = fmt::format("Молоко пастеризованное 3,2% «Домик» {} л", i % 3 + 1);
  p.base_unit = "шт";
  p.attributes.set("brand", "Домик в деревне");
  api2::Variant& v = p.variants.emplace().emplace_back();
  v.unit = "шт";
  v.barcodes = std::vector<std::string>{fmt::format("46{:011}", i)};
  v.price_found = true;
  v.retail_price = api2::Decimal{fmt::format("{}.90", 50 + i % 400)};
  v.prices = {api2::Price{"000000001", "Розничная", v.retail_price, "RUB", "шт", ""}};
  v.stocks = {api2::Stock{"main", "", api2::Decimal{fmt::format("{}", i % 50)}, {}}};
  return p;
}

long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return 0;
}

// Resets the peak to the present resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double growthMB(long beforeKiB) {
  return (statusKiB("VmHWM:") - beforeKiB) / 1024.0;
}

int jobItems() {
  const char* set = getenv("BENCH_JOB_ITEMS");
  return set ? std::atoi(set) : 100000;
}

void BM_JobFile(benchmark::State& state) {
  const int count = jobItems();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("job-file-bench-{}", getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    resetPeak();
    long before = statusKiB("VmRSS:");
    auto started = std::chrono::steady_clock::now();
    auto written = storegateway::writeServerCatalogJob(
        dir, {"full", "onec", "retail", 1, 1, {}, ""},
        [&](const storegateway::ItemVisitor& visit) -> Result<void> {
          for (int i = 0; i < count; ++i) {
            if (auto visited = visit(product(i)); !visited) return visited;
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
    resetPeak();
    before = statusKiB("VmRSS:");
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
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JobFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
