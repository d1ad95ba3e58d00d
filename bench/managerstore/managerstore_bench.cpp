#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/clock/manual_clock.h"
#include "internal/managerstore/managerstore.h"
#include "testing/support/temp_dir.h"

namespace scanlume::managerstore {
namespace {

// The DataHub lives in the system's temporary folder, on disk, as it would in the data folder.
struct Hub {
  testsupport::TempDir dir;
  std::unique_ptr<ManagerStore> store;

  explicit Hub(benchmark::State& state, clock::Clock& clock = clock::systemClock()) {
    auto opened = OpenManagerStore(dir.path().string(), clock);
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    store = std::move(*opened);
  }
};

void outboxCycle(benchmark::State& state) {
  Hub hub(state);
  if (!hub.store) return;
  const std::string payload(2048, 'p');
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "message-" + std::to_string(n++);
    if (!hub.store->Enqueue(id, "retail_history_v1", "", payload)) state.SkipWithError("enqueue");
    auto claimed = hub.store->ClaimOutbox("retail_history_v1");
    if (!claimed || !*claimed) state.SkipWithError("claim");
    if (!hub.store->CompleteOutbox(id)) state.SkipWithError("complete");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(outboxCycle)->UseRealTime()->MinTime(3);

// Token checks record the client as seen; within one second the rows already hold that second,
// so SQLite finds nothing to write. `newSecond` moves the clock a second per check instead:
// then every check commits two writes, the worst case.
void validateGatewayToken(benchmark::State& state) {
  const bool newSecond = state.range(0) != 0;
  clock::ManualClock manual(std::chrono::system_clock::now());
  Hub hub(state, newSecond ? static_cast<clock::Clock&>(manual) : clock::systemClock());
  if (!hub.store) return;
  auto window = hub.store->BeginPairing("1c", "retail", std::chrono::minutes(10));
  auto paired = window ? hub.store->ExchangePairing(window->code, "1c", "retail", "till", "")
                       : Result<PairingExchange>(fail(window.error()));
  if (!paired) {
    state.SkipWithError(paired.error().message.c_str());
    return;
  }
  const std::string authorization = "Bearer " + paired->token;
  for (auto _ : state) {
    if (newSecond) manual.advance(std::chrono::seconds(1));
    if (!hub.store->ValidateGatewayToken(authorization)) state.SkipWithError("validate");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(validateGatewayToken)->ArgName("new_second")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);

// For scale: synced 4 KiB writes per second on the same disk, the bound of any durable commit.
void diskSync(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.file("probe");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != 4096 || ::fdatasync(fd) != 0) {
      state.SkipWithError("write");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(diskSync)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace scanlume::managerstore

BENCHMARK_MAIN();
