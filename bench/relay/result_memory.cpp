// Runs relay jobs whose results are too large to deliver and reports, for each, how far the
// process's resident memory rose above where it stood before the job: one value of 64 MiB (a
// row refused from its length alone), one of 11 MiB of control characters (read, but six times
// longer as JSON), and eleven rows of 1 MiB that fit, for comparison.
//
//   bench_relay_result_memory

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bench/relay/bench_server.h"
#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/shared/config_access.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/store.h"
#include "testing/postgres/source_config.h"
#include "testing/support/process_memory.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;

struct Job {
  std::string_view what;
  std::string_view sql;
};

constexpr Job kJobs[] = {
    {"one value of 64 MiB", "SELECT repeat(chr(1), 67108764) AS s"},
    {"one value of 11 MiB of control characters", "SELECT repeat(chr(1), 11534336) AS s"},
    {"eleven rows of 1 MiB (fits)", "SELECT repeat('x', 1048576) AS s FROM generate_series(1, 11)"},
};

}  // namespace

int main() {
  std::optional<testpg::OwnServer> own;
  Result<testpg::Server> found = relaybench::benchServer(own, "/tmp/scanlume-relay-bench");
  if (!found) {
    fmt::print("relay bench: {}\n", found.error().message);
    return 1;
  }
  const testpg::Server server = *found;

  testsupport::TempDir dir;
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  testpg::useAsSource(server, config);
  if (Result<void> saved = runtimecfg::ConfigStore(dir.path()).save(config); !saved) {
    fmt::print("relay bench: {}\n", saved.error().message);
    return 1;
  }
  httpclient::Client client;
  const managercore::ConfigAccess access(dir.path(), client, "http://127.0.0.1:1",
                                         clock::systemClock());
  const managercore::RelayBuiltins builtins;
  const managercore::RelayContext context{.dataDir = dir.path(),
                                          .clock = &clock::systemClock(),
                                          .config = &access,
                                          .builtins = &builtins,
                                          .options = {}};

  for (const Job& job : kJobs) {
    const json::Value payload = json::Value::object({{"sql", std::string(job.sql)}});
    testsupport::resetPeak();
    const std::uint64_t before = testsupport::statusKiB("VmRSS");
    Result<json::Array> rows = managercore::runRelayJob(
        context,
        {.id = "bench", .type = "pg_query", .protocol = "pg_query_v1", .payload = payload});
    const std::uint64_t peak = testsupport::statusKiB("VmHWM");
    fmt::print("{}: {}; resident before {:.1f} MiB, peak {:.1f} MiB, growth {:.1f} MiB\n", job.what,
               rows ? fmt::format("{} rows", rows->size()) : rows.error().message, before / 1024.0,
               peak / 1024.0, (peak > before ? peak - before : 0) / 1024.0);
  }
  return 0;
}
