// What the page's reads cost the manager core: GET /api/status (twice on every load of the page
// and again every 30 s) and GET /api/config on a loopback connection, with the connector and the
// relay not running (their ports closed, so their part is a refused connection). Reports the
// process's CPU per call and how many calls replaced config.json (a read that finds the
// configuration as it should be writes nothing).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/guard.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
constexpr std::string_view kToken = "bench-session-token";

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "manager core bench: " << what << "\n";
  std::exit(1);
}

// A loopback port nothing listens on.
std::string closedURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    quit("no loopback port");
  }
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
}

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_CoreRead(benchmark::State& state, std::string path) {
  testsupport::TempDir dir;
  if (auto saved = runtimecfg::ConfigStore(dir.path()).save(runtimecfg::DefaultConfig()); !saved) {
    quit(saved.error().message);
  }
  managercore::Core core({.dataDir = dir.path(),
                          .connectorURL = closedURL(),
                          .relayURL = closedURL(),
                          .restartConnector = [] {}});
  core.registerRoutes();
  auto server = httpserver::Server::listen({}, core.handler(std::string(kToken)));
  if (!server) quit(server.error().message);
  (*server)->start();
  const std::string request = httpserver::testing::requestBytes(
      {.method = "GET",
       .target = path,
       .headers = {fmt::format("{}: {}", managercore::kSessionTokenHeader, kToken)}});
  const std::filesystem::path config = dir.path() / "config.json";

  auto call = [&] {
    httpserver::testing::RawConnection connection((*server)->port());
    connection.send(request);
    if (auto reply = connection.read(); reply.status != 200) {
      quit(fmt::format("{} answered {}: {}", path, reply.status, reply.body));
    }
  };
  call();  // the first read gives the installation its identity
  std::int64_t calls = 0;
  std::int64_t rewrites = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto before = files::fileIdentity(config);
    const double started = processCPUSeconds();
    call();
    cpu += processCPUSeconds() - started;
    rewrites += files::fileIdentity(config) != before;
    ++calls;
  }
  state.counters["cpu_ms_per_call"] = cpu * 1000 / static_cast<double>(calls);
  state.counters["config_rewrites_per_call"] =
      static_cast<double>(rewrites) / static_cast<double>(calls);
  (*server)->stop();
}
BENCHMARK_CAPTURE(BM_CoreRead, status, std::string("/api/status"))
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreRead, config, std::string("/api/config"))
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
