/*
 * Times two ways to obtain a runtime configuration: parsing its serialized bytes in memory, and
 * calling load() on a store whose file was saved beforehand. Both start from the same generated
 * configuration, so their figures can be compared. The load benchmark runs with one thread and
 * then with 64, which share one folder and store but keep their own samples.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/temp_dir.h"

namespace scanlume::runtimecfg {
namespace {

// A store's configuration as the central service fills it: source settings, device settings
// with an idle playlist and video schedules, unknown payload keys; about 20 KB on disk.
RuntimeConfig realisticConfig() {
  RuntimeConfig config = DefaultConfig();
  config.server_url = "https://central.example";
  config.installation_id = "mgr-0123456789abcdef0123456789abcdef01234567";
  config.installation_token = "tok_9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  config.machine_id = "0123456789abcdef0123456789abcdef";
  config.source_connection_mode = "ws";
  config.source_owner = "scanlume";
  config.ws_base_url = "http://1c.store.local/retail";
  config.ws_username = "price-check";
  config.ws_password = "secret";
  config.price_type_1_id = "2f1e0d9c-8b7a-6958-4737-261504f3e2d1";
  config.price_type_1_name = "Розничная";
  config.local_device_code = "6203";
  BundlePayload& payload = config.bundle.payload;
  payload.schema = "scanlume.manager.bundle.v1";
  payload.bundle_version = 41;
  payload.issued_at = 1718000000;
  payload.store_id = 1207;
  payload.store_name = "Магазин №7, ул. Ленина 12";
  payload.connection_mode = "ws";
  payload.central_url = "https://central.example";
  json::Object source;
  for (int i = 0; i < 20; ++i) source.set(fmt::format("key_{:02}", i), fmt::format("value {}", i));
  source.set("_sync_revision", 17);
  payload.source = source;
  json::Array playlist;
  for (int i = 0; i < 35; ++i) {
    // Items vary with their index: item 7 is a video of 22 seconds whose sha256 is 64 times 'b'.
    // The letters stay within a to f, so each is a hex digit.
    playlist.push_back(json::Value::object({
        {"id", fmt::format("media-{:04}", i)},
        {"url", fmt::format("https://cdn.example/stores/1207/media/promo-{:04}.mp4", i)},
        {"kind", i % 3 == 0 ? "image" : "video"},
        {"duration_sec", 15 + i % 20},
        {"sha256", std::string(64, static_cast<char>('a' + i % 6))},
        {"schedule",
         json::Value::object(
             {{"from", "08:00"}, {"to", "22:00"}, {"days", json::Value::array({1, 2, 3, 4, 5})}})},
    }));
  }
  payload.settings = json::Object{{"show_second_price", true},
                                  {"device_code", "6203"},
                                  {"idle_timeout_sec", 45},
                                  {"idle_playlist", json::Value(std::move(playlist))}};
  payload.extra.set("feature_flags", json::Value::object({{"voice", true}, {"ratio", 0.75}}));
  config.bundle.signature = std::string(88, 'S');
  config.bundle.algorithm = "Ed25519";
  return config;
}

// A data folder with the realistic configuration saved, and the one store every reader shares,
// as in a program.
struct Folder {
  Folder() {
    if (!store.save(realisticConfig())) std::abort();
  }
  // Must stay declared before the store, whose initializer reads this path; the folder then also
  // outlives the store on destruction.
  testsupport::TempDir dir;
  ConfigStore store{dir.path()};
};

// The static is built on the first call, and the language makes threads arriving together wait for
// that one construction, so the configuration is saved once.
Folder& folder() {
  static Folder instance;
  return instance;
}

// What a load costs when the file changed since the last one: the whole parse.
void BM_ParseConfig(benchmark::State& state) {
  const std::string bytes = serializeConfig(realisticConfig());
  for (auto _ : state) benchmark::DoNotOptimize(parseConfig(bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMicrosecond);

// Per-call latency, so the concurrent runs report what one caller waits, not throughput.
void BM_LoadConfig(benchmark::State& state) {
  const ConfigStore& store = folder().store;
  std::vector<double> micros;
  // Reserved before the loop so that storing a sample never reallocates during the run.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto loaded = store.load();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
    // Once the reserved space is full, later calls still run but are not sampled, so memory stays
    // bounded.
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sample at the rounded-down rank: with 200 samples, 0.99 gives 197.01, hence index
  // 197. The empty check keeps size() - 1 from wrapping around.
  auto at = [&](double q) {
    return micros.empty() ? 0 : micros[static_cast<size_t>(q * (micros.size() - 1))];
  };
  // Each thread reports its own percentile and the library averages them, so with 64 threads this
  // is a mean of 64 medians, not the median of pooled samples.
  state.counters["p50_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}
// Wall time also counts waiting, which CPU time would leave out.
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(64);

}  // namespace
}  // namespace scanlume::runtimecfg

BENCHMARK_MAIN();
