// The desktop manager's reverse proxy under load: GET /api/status from 50 keep-alive connections
// through the manager's whole chain (access log, security headers, guard, proxy) against the
// same requests sent straight to the same fake manager core, then one 250 MiB download through
// the proxy read as fast as the socket gives it.
//   bench_manager_proxy [seconds per run, default 10] [connections, default 50]
// Prints requests/s, median and p99 of both runs, the p99 the proxy adds (target: under 2 ms)
// and the ratio of the rates (target: at least 0.7), then the download's MB/s and the growth
// of the process's peak resident memory during it (target: a few MiB).
//
// Client, manager and core share one process and the machine's cores, so each run also prints
// the CPU time per request, in all and by thread group, and the ratio that bounds any proxy
// here: a proxied call costs at least the direct call plus one more server side (as cheap as
// the core's) and one more client side (as cheap as the bench's), so when both runs are bound
// by the same cores the ratio cannot pass direct / (direct + client + core server).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "manager/front/manager.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/process_memory.h"

namespace {

using namespace scanlume;
using Clock = std::chrono::steady_clock;
using httpserver::testing::RawConnection;

constexpr double kTargetAddedP99Millis = 2;
constexpr double kTargetRateRatio = 0.7;
constexpr std::uint64_t kDownloadBytes = 250ull << 20;
constexpr auto kWarmUp = std::chrono::seconds(1);

// Thread names the bench gives, by which their CPU time is told apart.
constexpr const char* kClientThread = "bench-client";
constexpr const char* kManagerWorker = "manager-worker";

void nameThisThread(const char* name) {
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

// CPU seconds (user and system) of this process so far.
double processCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ThreadCPU {
  std::string name;
  double seconds = 0;
};

// Each live thread of this process with its name and CPU seconds so far.
std::map<int, ThreadCPU> threadCPU() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<int, ThreadCPU> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then ten fields, then utime and stime in clock ticks.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) rest >> field;
    double user = 0;
    double system = 0;
    rest >> user >> system;
    threads[std::stoi(entry.path().filename().string())] = {stat.substr(open + 1, close - open - 1),
                                                            (user + system) / tick};
  }
  return threads;
}

// Which part of the chain a thread works for: the bench names its clients and the manager's
// workers; the I/O threads are told apart by when they were started; unnamed threads started
// later are the core's workers.
struct ThreadGroups {
  std::set<int> coreIO;
  std::set<int> managerIO;

  [[nodiscard]] std::string of(int tid, const std::string& name) const {
    if (name == kClientThread) return "client";
    if (name == kManagerWorker) return "manager workers";
    if (coreIO.contains(tid)) return "core I/O";
    if (managerIO.contains(tid)) return "manager I/O";
    return "core workers";
  }
};

std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& [tid, cpu] : threadCPU()) ids.insert(tid);
  return ids;
}

struct Run {
  double rate = 0;
  double medianMillis = 0;
  double p99Millis = 0;
  std::uint64_t failures = 0;
  std::uint64_t requests = 0;  // measured ones
  double cpuSeconds = 0;       // of the process while they ran
  double wallSeconds = 0;
  std::map<std::string, double> cpuByGroup;  // threads that ended meanwhile are not in it

  [[nodiscard]] double cpuMicrosPerRequest() const {
    return requests ? cpuSeconds / static_cast<double>(requests) * 1e6 : 0;
  }
  [[nodiscard]] double groupMicrosPerRequest(const std::string& group) const {
    const auto found = cpuByGroup.find(group);
    if (!requests || found == cpuByGroup.end()) return 0;
    return found->second / static_cast<double>(requests) * 1e6;
  }
};

// Each connection on its own thread, requests back to back; what the first second does is not
// counted, in time nor in CPU.
Run load(std::uint16_t port, const std::string& request, int seconds, int connections,
         const ThreadGroups& groups) {
  const auto start = Clock::now();
  const auto measuredFrom = start + kWarmUp;
  const auto end = measuredFrom + std::chrono::seconds(seconds);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<std::uint64_t> failures{0};
  // The clients go on until the CPU times are taken, so none of their time is lost with them.
  std::atomic<bool> done{false};
  Run run;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        nameThisThread(kClientThread);
        auto connection = std::make_unique<RawConnection>(port);
        auto& mine = latencies[static_cast<std::size_t>(c)];
        while (!done) {
          const auto sent = Clock::now();
          const bool ok = connection->send(request) && connection->read().status == 200;
          const auto got = Clock::now();
          if (!ok) {
            ++failures;
            connection = std::make_unique<RawConnection>(port);
            continue;
          }
          if (sent >= measuredFrom && sent < end) {
            mine.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
          }
        }
      });
    }
    std::this_thread::sleep_until(measuredFrom);
    const auto threadsBefore = threadCPU();
    const double cpuBefore = processCPU();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_until(end);
    run.cpuSeconds = processCPU() - cpuBefore;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    for (const auto& [tid, after] : threadCPU()) {
      const auto before = threadsBefore.find(tid);
      run.cpuByGroup[groups.of(tid, after.name)] +=
          after.seconds - (before == threadsBefore.end() ? 0 : before->second.seconds);
    }
    done = true;
  }
  std::vector<double> all;
  for (auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  run.failures = failures;
  run.requests = all.size();
  if (all.empty()) return run;
  run.rate = static_cast<double>(all.size()) / seconds;
  run.medianMillis = all[all.size() / 2];
  run.p99Millis = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return run;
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
  std::printf("         CPU %.1f us/request on %.2f cores:", run.cpuMicrosPerRequest(),
              run.wallSeconds > 0 ? run.cpuSeconds / run.wallSeconds : 0);
  double attributed = 0;
  for (const auto& [group, seconds] : run.cpuByGroup) {
    std::printf(" %s %.1f,", group.c_str(), run.groupMicrosPerRequest(group));
    attributed += seconds;
  }
  std::printf(
      " ended threads %.1f\n",
      run.requests ? (run.cpuSeconds - attributed) / static_cast<double>(run.requests) * 1e6 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  char folderTemplate[] = "/tmp/bench-manager-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folderTemplate);
  manager::DataFolder data{folder / "Scanlume Connector"};

  ThreadGroups groups;
  const std::set<int> bench = threadIds();
  fakemanagercore::FakeCore core(data.root);
  std::ranges::set_difference(threadIds(), bench,
                              std::inserter(groups.coreIO, groups.coreIO.end()));
  const std::set<int> beforeManager = threadIds();
  const std::string session(64, 's');
  manager::Manager shell({.folder = data, .sessionToken = session, .coreAddress = core.address()});
  shell.registerRoutes();
  auto server = httpserver::Server::listen(
      manager::serverOptions("127.0.0.1:0"),
      [handler = shell.handler()](httpserver::Request& request, httpserver::ResponseWriter& w) {
        thread_local const bool named = (nameThisThread(kManagerWorker), true);
        (void)named;
        handler(request, w);
      });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->start();
  std::ranges::set_difference(threadIds(), beforeManager,
                              std::inserter(groups.managerIO, groups.managerIO.end()));
  const auto corePort = static_cast<std::uint16_t>(std::stoi(core.address().substr(10)));

  const Run direct = load(corePort,
                          "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:9098\r\n"
                          "X-Corvel-Manager-Core-Token: " +
                              core.token() + "\r\n\r\n",
                          seconds, connections, groups);
  const Run proxied = load((*server)->port(),
                           "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8097\r\n"
                           "X-Corvel-Manager-Session: " +
                               session + "\r\n\r\n",
                           seconds, connections, groups);
  std::printf("GET /api/status, %d connections, %d s each\n", connections, seconds);
  print("direct", direct);
  print("proxied", proxied);
  const double added = proxied.p99Millis - direct.p99Millis;
  const double ratio = direct.rate > 0 ? proxied.rate / direct.rate : 0;
  std::printf("added p99 %.3f ms (target < %.0f ms) %s\n", added, kTargetAddedP99Millis,
              added < kTargetAddedP99Millis ? "ok" : "MISSED");
  std::printf("rate ratio %.2f (target >= %.1f) %s\n", ratio, kTargetRateRatio,
              ratio >= kTargetRateRatio ? "ok" : "MISSED");
  const double directCPU = direct.cpuMicrosPerRequest();
  const double idealCPU = directCPU + direct.groupMicrosPerRequest("client") +
                          direct.groupMicrosPerRequest("core I/O") +
                          direct.groupMicrosPerRequest("core workers");
  const double proxiedCPU = proxied.cpuMicrosPerRequest();
  std::printf("CPU per request: direct %.1f us, proxied %.1f us, ideal proxy %.1f us\n", directCPU,
              proxiedCPU, idealCPU);
  std::printf("ratio on equal cores: measured %.2f, ideal proxy %.2f\n",
              proxiedCPU > 0 ? directCPU / proxiedCPU : 0, idealCPU > 0 ? directCPU / idealCPU : 0);

  const std::uint64_t peakBefore = testsupport::statusKiB("VmHWM");
  const std::uint64_t residentBefore = testsupport::statusKiB("VmRSS");
  const auto started = Clock::now();
  const std::uint64_t bytes =
      drain((*server)->port(), "GET /api/stream?bytes=" + std::to_string(kDownloadBytes) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "X-Corvel-Manager-Session: " +
                                   session + "\r\n\r\n");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("250 MiB download through the proxy: %llu bytes in %.2f s, %.0f MB/s\n",
              static_cast<unsigned long long>(bytes), elapsed, bytes / elapsed / 1e6);
  std::printf("peak resident growth %.1f MiB (resident %llu -> %llu KiB)\n",
              static_cast<double>(testsupport::statusKiB("VmHWM") - peakBefore) / 1024.0,
              static_cast<unsigned long long>(residentBefore),
              static_cast<unsigned long long>(testsupport::statusKiB("VmRSS")));
  (*server)->stop();
  std::filesystem::remove_all(folder);
  return 0;
}
