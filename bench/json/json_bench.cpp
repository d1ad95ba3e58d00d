// Reading and writing one catalog page of about 16 MiB: product objects with texts, decimal
// prices kept as exact text, barcodes and nested arrays, as the catalog routes carry them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>

#include "internal/json/json.h"

namespace {

using scanlume::json::Value;

std::string catalogPage(std::size_t targetBytes) {
  std::string page = R"({"page":1,"has_more":true,"items":[)";
  for (int i = 0; page.size() < targetBytes; ++i) {
    if (i > 0) page += ',';
    page += fmt::format(
        R"({{"id":"{:08x}-7d1c-4e0b-9a3f-{:012x}","sku":"SKU-{:06}",)"
        R"("name":"Молоко пастеризованное 3,2% «Домик» {} л","unit":"шт","vat":20,)"
        R"("active":{},"weight":{}.{:03},"barcodes":["46{:011}","20{:011}"],)"
        R"("prices":[{{"type_id":"retail","value":{}.{:02}}},{{"type_id":"promo","value":{}.90}}],)"
        R"("stock":{{"quantity":{}.000,"reserved":0,"store":"main"}},)"
        R"("attributes":[{{"name":"Жирность","value":"3,2%"}},{{"name":"Brand","value":"Domik & Co <x>"}}],)"
        R"("images":[{{"url":"/api/store-gateway/v1/images/{:08x}.jpg","sha256":null}}]}})",
        i, i * 7919, i, i % 3 + 1, i % 5 != 0, i % 10, i % 1000, i, i, 50 + i % 200, i % 100,
        40 + i % 150, i % 500, i);
  }
  page += "]}";
  return page;
}

const std::string& page() {
  static const std::string text = catalogPage(16 << 20);
  return text;
}

void parseBenchmark(benchmark::State& state) {
  const std::string& text = page();
  for (auto _ : state) {
    auto value = scanlume::json::parse(text);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// With glibc's defaults the ~75 MiB a parsed page occupies goes back to the system when it is
// freed, so every iteration pays for fresh pages as a process parsing its first page does.
void BM_ParseCatalogPage(benchmark::State& state) {
  parseBenchmark(state);
}
BENCHMARK(BM_ParseCatalogPage)->Unit(benchmark::kMillisecond);

// A long-running process keeps its heap: the same parse with freed memory kept for reuse.
// Runs after the other benchmarks because the setting stays for the rest of the process.
void BM_ParseCatalogPageWarmHeap(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  parseBenchmark(state);
}

void writeBenchmark(benchmark::State& state, scanlume::json::WriteOptions options) {
  const Value value = *scanlume::json::parse(page());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = scanlume::json::write(value, options);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteCatalogPage(benchmark::State& state) {
  writeBenchmark(state, {});
}
BENCHMARK(BM_WriteCatalogPage)->Unit(benchmark::kMillisecond);

void BM_WriteCatalogPageIndented(benchmark::State& state) {
  writeBenchmark(state, {.indent = true});
}
BENCHMARK(BM_WriteCatalogPageIndented)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ParseCatalogPageWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
