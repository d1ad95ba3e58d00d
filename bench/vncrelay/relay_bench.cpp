// The remote-screen relay's carrying cost: screen data from the fake VNC terminal through the
// real scanlume-vnc-relay program to a viewer on the fake central service, all on loopback.
//   throughput   MB/s for one session and for 20 sessions at once, beside the same bytes read
//                straight from the terminal over one TCP connection (the reference);
//   chunk        time for one 32 KiB chunk from the terminal's write to the viewer's last byte,
//                median and 99th percentile, beside the same over a direct TCP connection;
//   idle_rss     the relay's resident memory per open session that carries nothing.
// Targets: at least 500 MB/s for one session; added latency per 32 KiB chunk under 1 ms (p99).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/vncrelay/relay_child.h"
#include "internal/json/json.h"
#include "internal/sys/tcp.h"
#include "testing/fakecentral/fakecentral.h"
#include "testing/fakeconnector/edge_status.h"
#include "testing/fakevnc/fakevnc.h"

namespace scanlume {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kChunk = 32768;
constexpr char kFlood = 'f';  // followed by 8 bytes: how many bytes to send
constexpr char kStamp = 'l';  // one chunk that starts with its send time

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "vncrelay bench: " << what << "\n";
  std::exit(1);
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

bool recvAll(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, into, size, 0);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The terminal's side: commands from the viewer (through the relay, or straight) say what to
// send.
void serveScreen(int fd) {
  std::string chunk(kChunk, 'p');
  for (;;) {
    char command;
    if (!recvAll(fd, &command, 1)) return;
    if (command == kFlood) {
      std::uint64_t left;
      if (!recvAll(fd, reinterpret_cast<char*>(&left), sizeof left)) return;
      while (left > 0) {
        const std::size_t n = std::min<std::uint64_t>(left, kChunk);
        if (!fakevnc::sendAll(fd, std::string_view(chunk.data(), n))) return;
        left -= n;
      }
    } else if (command == kStamp) {
      const std::int64_t stamp = nowNanos();
      std::memcpy(chunk.data(), &stamp, sizeof stamp);
      if (!fakevnc::sendAll(fd, chunk)) return;
    }
  }
}

std::string floodCommand(std::uint64_t bytes) {
  std::string command(1, kFlood);
  command.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  return command;
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// What one viewer has received: a byte count, and the latency of each whole stamped chunk.
struct Received {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t bytes = 0;
  std::string partial;  // of the current stamped chunk
  std::vector<double> latencies;
  bool stamped = false;

  void take(std::string_view data) {
    std::lock_guard lock(mu);
    bytes += data.size();
    if (stamped) {
      partial += data;
      if (partial.size() >= kChunk) {
        std::int64_t stamp;
        std::memcpy(&stamp, partial.data(), sizeof stamp);
        latencies.push_back(static_cast<double>(nowNanos() - stamp) / 1000.0);
        partial.clear();
      }
    }
    changed.notify_all();
  }
  void waitBytes(std::uint64_t target) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return bytes >= target; });
  }
  void waitLatencies(std::size_t count) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return latencies.size() >= count; });
  }
};

std::string relayBinary() {
  return SCANLUME_RELAY_BIN;
}

// The relay program with its neighbours: a connector's edge status, the fake central service
// and the fake terminal serving screen data.
class Rig {
 public:
  Rig() {
    fakecentral::Options centralOptions;
    centralOptions.ioThreads = 4;
    auto central = fakecentral::Service::start(centralOptions);
    if (!central) quit(central.error().message);
    central_ = std::move(*central);
    fakevnc::Options terminalOptions;
    terminalOptions.serve = serveScreen;
    auto terminal = fakevnc::Terminal::start(terminalOptions);
    if (!terminal) quit(terminal.error().message);
    terminal_ = std::move(*terminal);
    edge_.reply(200, fakeconnector::edgeReply(central_->url()));

    pid_ = benchsupport::startRelay(relayBinary(), edge_.url());
    if (pid_ < 0) quit("the relay did not start");
    control_ = central_->waitControl(0);
    if (!control_) quit("the relay did not connect");
  }
  ~Rig() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // A session through the relay whose viewer has had the terminal's greeting; what it receives
  // from then on goes to `received`.
  std::shared_ptr<fakecentral::Peer> open(const std::string& id, Received& received) {
    control_->sendText(json::write(json::Value::object({{"type", "open"},
                                                        {"session_id", id},
                                                        {"device_ip", "127.0.0.1"},
                                                        {"port", terminal_->port()}})));
    auto viewer = central_->waitSession(id);
    if (!viewer || viewer->receive(fakevnc::kGreeting.size()) != fakevnc::kGreeting) {
      quit("session " + id + " did not open");
    }
    viewer->onMessage([&received](const fakecentral::Message& m) { received.take(m.data); });
    return viewer;
  }

  // A direct TCP connection to the terminal, past its greeting.
  int direct() const {
    auto connection = sys::TcpStream::dial("127.0.0.1", std::to_string(terminal_->port()),
                                           std::chrono::seconds(5));
    if (!connection) quit(connection.error().message);
    const int fd = ::dup(connection->fd());
    // Blocking reads for the reference reader.
    int nonBlocking = 0;
    ::ioctl(fd, FIONBIO, &nonBlocking);
    char greeting[12];
    if (!recvAll(fd, greeting, sizeof greeting)) quit("no greeting");
    return fd;
  }

  std::uint64_t relayRSS() const { return benchsupport::statusFigure(pid_, "VmRSS") * 1024; }

 private:
  fakeconnector::EdgeStatus edge_;
  std::unique_ptr<fakecentral::Service> central_;
  std::unique_ptr<fakevnc::Terminal> terminal_;
  std::shared_ptr<fakecentral::Peer> control_;
  pid_t pid_ = -1;
};

constexpr std::uint64_t kBytesPerSession = 256ull << 20;

void BM_Throughput(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Rig rig;
  std::vector<std::unique_ptr<Received>> received;
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < sessions; ++i) {
    received.push_back(std::make_unique<Received>());
    viewers.push_back(rig.open("t" + std::to_string(i), *received.back()));
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    const auto start = Steady::now();
    for (auto& viewer : viewers) viewer->sendBinary(floodCommand(kBytesPerSession));
    for (auto& r : received) r->waitBytes(round * kBytesPerSession);
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(round * kBytesPerSession * sessions));
}

// The reference: the same bytes read straight from the terminal, one connection per session.
void BM_ThroughputDirect(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Rig rig;
  std::vector<int> fds;
  for (int i = 0; i < sessions; ++i) fds.push_back(rig.direct());
  for (auto _ : state) {
    const auto start = Steady::now();
    std::vector<std::thread> readers;
    for (int fd : fds) {
      readers.emplace_back([fd] {
        fakevnc::sendAll(fd, floodCommand(kBytesPerSession));
        std::vector<char> buffer(kChunk);
        std::uint64_t left = kBytesPerSession;
        while (left > 0) {
          ssize_t got = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, kChunk), 0);
          if (got <= 0) quit("direct read failed");
          left -= static_cast<std::uint64_t>(got);
        }
      });
    }
    for (auto& reader : readers) reader.join();
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerSession *
                                                    static_cast<std::uint64_t>(sessions)));
  for (int fd : fds) ::close(fd);
}

void reportLatencies(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

void BM_Chunk(benchmark::State& state) {
  Rig rig;
  Received received;
  received.stamped = true;
  auto viewer = rig.open("latency", received);
  std::size_t count = 0;
  for (auto _ : state) {
    viewer->sendBinary(std::string(1, kStamp));
    received.waitLatencies(++count);
    std::lock_guard lock(received.mu);
    state.SetIterationTime(received.latencies.back() / 1e6);
  }
  std::lock_guard lock(received.mu);
  reportLatencies(state, received.latencies);
}

void BM_ChunkDirect(benchmark::State& state) {
  Rig rig;
  const int fd = rig.direct();
  std::vector<double> micros;
  std::string chunk(kChunk, '\0');
  for (auto _ : state) {
    fakevnc::sendAll(fd, std::string(1, kStamp));
    if (!recvAll(fd, chunk.data(), kChunk)) quit("direct read failed");
    std::int64_t stamp;
    std::memcpy(&stamp, chunk.data(), sizeof stamp);
    micros.push_back(static_cast<double>(nowNanos() - stamp) / 1000.0);
    state.SetIterationTime(micros.back() / 1e6);
  }
  reportLatencies(state, micros);
  ::close(fd);
}

constexpr int kIdleSessions = 50;

void BM_IdleSessionRSS(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    // One session first, so that what every session shares (TLS-free dialing, thread arenas) is
    // already paid for.
    Received warm;
    auto first = rig.open("warm", warm);
    const std::uint64_t before = rig.relayRSS();
    std::vector<std::unique_ptr<Received>> received;
    std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
    for (int i = 0; i < kIdleSessions; ++i) {
      received.push_back(std::make_unique<Received>());
      viewers.push_back(rig.open("idle" + std::to_string(i), *received.back()));
    }
    const std::uint64_t after = rig.relayRSS();
    state.counters["rss_per_session_KiB"] =
        static_cast<double>(after - std::min(before, after)) / kIdleSessions / 1024.0;
    state.counters["relay_rss_MiB"] = static_cast<double>(after) / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_Throughput)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_ThroughputDirect)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_Chunk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_ChunkDirect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_IdleSessionRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scanlume

BENCHMARK_MAIN();
