// The desktop manager's reverse proxy under load: GET /api/status from 50 keep-alive connections
// through the manager's whole chain (access log, security headers, guard, proxy) against the
// same requests sent straight to the same fake manager core, then one 250 MiB download through
// the proxy read as fast as the socket gives it.
//   bench_manager_proxy [seconds per run, default 10] [connections, default 50]
// Prints requests/s, median and p99 of both runs, the p99 the proxy adds (target: under 2 ms)
// and the ratio of the rates (target: at least 0.7), then the download's MB/s and the growth
// of the process's peak resident memory during it (target: a few MiB).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "manager/shell/front/manager.h"
#include "testing/fakemanagercore/fake_core.h"

namespace {

using namespace scanlume;
using Clock = std::chrono::steady_clock;
using httpserver::testing::RawConnection;

constexpr double kTargetAddedP99Millis = 2;
constexpr double kTargetRateRatio = 0.7;
constexpr std::uint64_t kDownloadBytes = 250ull << 20;
constexpr auto kWarmUp = std::chrono::seconds(1);

struct Run {
  double rate = 0;
  double medianMillis = 0;
  double p99Millis = 0;
  std::uint64_t failures = 0;
};

// Each connection on its own thread, requests back to back; what the first second does is not
// counted.
Run load(std::uint16_t port, const std::string& request, int seconds, int connections) {
  const auto start = Clock::now();
  const auto measuredFrom = start + kWarmUp;
  const auto end = measuredFrom + std::chrono::seconds(seconds);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<std::uint64_t> failures{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        auto connection = std::make_unique<RawConnection>(port);
        auto& mine = latencies[static_cast<std::size_t>(c)];
        while (Clock::now() < end) {
          const auto sent = Clock::now();
          const bool ok = connection->send(request) && connection->read().status == 200;
          const auto got = Clock::now();
          if (!ok) {
            ++failures;
            connection = std::make_unique<RawConnection>(port);
            continue;
          }
          if (sent >= measuredFrom) {
            mine.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
          }
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  Run run;
  run.failures = failures;
  if (all.empty()) return run;
  run.rate = static_cast<double>(all.size()) / seconds;
  run.medianMillis = all[all.size() / 2];
  run.p99Millis = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return run;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Reads the reply to `request` on a fresh connection and drops its bytes; the bytes read.
std::uint64_t drain(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint64_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    std::vector<char> buffer(1 << 20);
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
      total += static_cast<std::uint64_t>(got);
    }
  }
  ::close(fd);
  return total;
}

void print(std::string_view name, const Run& run) {
  std::printf("%-8s %10.0f req/s  median %6.3f ms  p99 %6.3f ms  failures %llu\n",
              std::string(name).c_str(), run.rate, run.medianMillis, run.p99Millis,
              static_cast<unsigned long long>(run.failures));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  char folderTemplate[] = "/tmp/bench-manager-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folderTemplate);
  manager::DataFolder data{folder / "Scanlume Connector"};

  fakemanagercore::FakeCore core(data.root);
  const std::string session(64, 's');
  manager::Manager shell({.folder = data, .sessionToken = session, .coreAddress = core.address()});
  shell.start();
  auto server = httpserver::Server::listen(manager::serverOptions("127.0.0.1:0"), shell.handler());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->start();
  const auto corePort = static_cast<std::uint16_t>(std::stoi(core.address().substr(10)));

  const Run direct = load(corePort,
                          "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:9098\r\n"
                          "X-Corvel-Manager-Core-Token: " +
                              core.token() + "\r\n\r\n",
                          seconds, connections);
  const Run proxied = load((*server)->port(),
                           "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8097\r\n"
                           "X-Corvel-Manager-Session: " +
                               session + "\r\n\r\n",
                           seconds, connections);
  std::printf("GET /api/status, %d connections, %d s each\n", connections, seconds);
  print("direct", direct);
  print("proxied", proxied);
  const double added = proxied.p99Millis - direct.p99Millis;
  const double ratio = direct.rate > 0 ? proxied.rate / direct.rate : 0;
  std::printf("added p99 %.3f ms (target < %.0f ms) %s\n", added, kTargetAddedP99Millis,
              added < kTargetAddedP99Millis ? "ok" : "MISSED");
  std::printf("rate ratio %.2f (target >= %.1f) %s\n", ratio, kTargetRateRatio,
              ratio >= kTargetRateRatio ? "ok" : "MISSED");

  const long peakBefore = statusKiB("VmHWM");
  const long residentBefore = statusKiB("VmRSS");
  const auto started = Clock::now();
  const std::uint64_t bytes =
      drain((*server)->port(), "GET /api/stream?bytes=" + std::to_string(kDownloadBytes) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "X-Corvel-Manager-Session: " +
                                   session + "\r\n\r\n");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("250 MiB download through the proxy: %llu bytes in %.2f s, %.0f MB/s\n",
              static_cast<unsigned long long>(bytes), elapsed, bytes / elapsed / 1e6);
  std::printf("peak resident growth %.1f MiB (resident %ld -> %ld KiB)\n",
              (statusKiB("VmHWM") - peakBefore) / 1024.0, residentBefore, statusKiB("VmRSS"));
  (*server)->stop();
  std::filesystem::remove_all(folder);
  return 0;
}
