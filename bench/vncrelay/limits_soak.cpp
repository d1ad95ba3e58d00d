// The relay program at its limits, each phase on a relay of its own:
//   threads  sessions opened until the relay's address space (1 GiB) has no room for another
//            thread's stack, then /status read again and again;
//   stuck    every place taken by sessions whose terminal stopped reading, with screen data
//            waiting for it; an open replacing a stuck id, then new ids once the terminal
//            write deadline has ended the stuck ones;
//   frames   8 sessions each carrying 64 MiB frames to a terminal under the same 1 GiB limit,
//            then idle; then the same without a limit, as the reference;
//   pings    4 sessions and the control connection each sent 64 MiB pings under the same
//            1 GiB limit, then idle; then 8 sessions without a limit;
//   replacing  2,000 opens with one session id and a terminal name that a silent name server
//            never answers, at a limit of 16 sessions under the 1 GiB limit; then /status read
//            again and again and a new session opened (root only: the relay gets a resolver
//            configuration of its own).
// Prints per phase what the relay answered, its threads and memory, and whether it lived;
// exits non-zero when it did not, or when /status went unanswered.
//   bench_vncrelay_limits [phase ...]       (all five by default)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/vncrelay/relay_child.h"
#include "internal/json/json.h"
#include "testing/fakecentral/fakecentral.h"
#include "testing/fakeconnector/edge_status.h"
#include "testing/fakevnc/fakevnc.h"

namespace scanlume {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kAddressSpace = 1ull << 30;
constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "vncrelay limits: " << what << "\n";
  std::exit(1);
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The status code of GET /status, 0 when no reply came within 5 seconds.
int readStatus(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    fakevnc::sendAll(fd, request);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  }
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string openCommand(const std::string& id, std::uint16_t port,
                        const std::string& host = "127.0.0.1") {
  return json::write(json::Value::object(
      {{"type", "open"}, {"session_id", id}, {"device_ip", host}, {"port", port}}));
}

// One relay program beside a fake central service and a connector's edge status.
class Rig {
 public:
  explicit Rig(std::map<std::string, std::string> environment, std::uint64_t addressSpace = 0,
               std::string resolvConf = {}) {
    fakecentral::Options options;
    options.ioThreads = 4;
    auto central = fakecentral::Service::start(options);
    if (!central) quit(central.error().message);
    central_ = std::move(*central);
    edge_.reply(200, fakeconnector::edgeReply(central_->url()));
    statusPort_ = freePort();
    pid_ = benchsupport::startRelay(SCANLUME_RELAY_BIN, edge_.url(),
                                    {.statusListen = "127.0.0.1:" + std::to_string(statusPort_),
                                     .environment = std::move(environment),
                                     .addressSpace = addressSpace,
                                     .resolvConf = std::move(resolvConf)});
    if (pid_ < 0) quit("the relay did not start");
    follow(0);
  }
  // Speaks on the index-th control connection from now on.
  void follow(std::size_t index) {
    control_ = central_->waitControl(index);
    if (!control_) quit("the relay did not connect");
    control_->onMessage([this](const fakecentral::Message& message) {
      auto parsed = json::parse(message.data);
      if (!parsed) return;
      const std::string type = json::defaultText(parsed->find("type"));
      std::lock_guard lock(mu_);
      if (type == "session_error") {
        ++errors_[json::defaultText(parsed->find("error")).substr(0, 40)];
      } else if (type == "session_tcp_connected") {
        ++connected_;
      }
    });
  }
  ~Rig() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // A session to the terminal at `port`, once its viewer has the greeting; null when the relay
  // refused it.
  std::shared_ptr<fakecentral::Peer> open(const std::string& id, std::uint16_t port,
                                          std::size_t index = 0,
                                          std::chrono::milliseconds wait = 5s) {
    control_->sendText(openCommand(id, port));
    auto viewer = central_->waitSession(id, index, wait);
    if (!viewer || viewer->receive(fakevnc::kGreeting.size(), wait) != fakevnc::kGreeting) {
      return nullptr;
    }
    return viewer;
  }
  // /status read `count` times: how many answered 200, 503, or not at all.
  std::string statusReads(int count) {
    std::map<int, int> codes;
    for (int i = 0; i < count; ++i) ++codes[readStatus(statusPort_)];
    std::string text;
    for (auto [code, n] : codes)
      text += fmt::format("{}{} x{}", text.empty() ? "" : ", ",
                          code == 0 ? std::string("none") : std::to_string(code), n);
    if (codes.contains(0)) unanswered_ = true;
    return text;
  }
  std::string errors() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& [error, n] : errors_) text += fmt::format("\n    {} ... x{}", error, n);
    return text.empty() ? " none" : text;
  }
  int connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  std::string figures() const {
    return fmt::format("threads {}, resident {:.1f} MiB, address space {:.1f} MiB",
                       benchsupport::statusFigure(pid_, "Threads"),
                       benchsupport::statusFigure(pid_, "VmRSS") / 1024.0,
                       benchsupport::statusFigure(pid_, "VmSize") / 1024.0);
  }
  bool healthy() { return benchsupport::alive(pid_) && !unanswered_; }
  pid_t pid() const { return pid_; }
  fakecentral::Peer& control() { return *control_; }

 private:
  std::unique_ptr<fakecentral::Service> central_;
  fakeconnector::EdgeStatus edge_;
  std::uint16_t statusPort_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<fakecentral::Peer> control_;
  std::mutex mu_;
  std::map<std::string, int> errors_;
  int connected_ = 0;
  bool unanswered_ = false;
};

std::unique_ptr<fakevnc::Terminal> terminal(std::function<void(int)> serve = {}) {
  fakevnc::Options options;
  options.serve = std::move(serve);
  auto started = fakevnc::Terminal::start(std::move(options));
  if (!started) quit(started.error().message);
  return std::move(*started);
}

bool threadsPhase() {
  fmt::print("== threads: sessions until no thread can start (address space {} MiB)\n",
             kAddressSpace / kMiB);
  auto echo = terminal();
  Rig rig({{"SCANLUME_VNC_RELAY_MAX_SESSIONS", "1000"}}, kAddressSpace);
  // No /status read yet: the status server has no worker thread before the budget is spent.
  fmt::print("  before: {}\n", rig.figures());
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  int refused = 0;
  for (int i = 0; i < 400 && refused < 20 && benchsupport::alive(rig.pid()); ++i) {
    auto viewer = rig.open("t" + std::to_string(i), echo->port(), 0, 3s);
    if (viewer) {
      viewers.push_back(viewer);
    } else {
      ++refused;
    }
  }
  fmt::print("  sessions open: {}, opens refused: {}; {}\n", viewers.size(), refused,
             rig.figures());
  fmt::print("  session errors:{}\n", rig.errors());
  fmt::print("  /status with the budget spent (50 reads): {}\n", rig.statusReads(50));
  // The sessions still carry data.
  int carrying = 0;
  for (auto& viewer : viewers) {
    viewer->sendBinary("ping");
    if (viewer->receive(4, 5s) == "ping") ++carrying;
  }
  fmt::print("  sessions still carrying data: {} of {}\n", carrying, viewers.size());
  for (std::size_t i = 0; i < viewers.size() / 2; ++i) viewers[i]->close();
  std::this_thread::sleep_for(2s);
  auto after = rig.open("after", echo->port());
  fmt::print("  half the sessions closed: a new session {}; /status: {}\n",
             after ? "opens" : "is REFUSED", rig.statusReads(5));
  const bool ok = rig.healthy() && after;
  fmt::print("  relay alive and serving: {}\n", ok ? "yes" : "NO");
  return ok;
}

bool stuckPhase() {
  constexpr int kCap = 4;
  fmt::print("== stuck: {} places taken by terminals that stopped reading\n", kCap);
  auto stuck = terminal([](int fd) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pollfd hangup{fd, 0, 0};
    ::poll(&hangup, 1, -1);
  });
  auto echo = terminal();
  Rig rig({{"SCANLUME_VNC_RELAY_MAX_SESSIONS", std::to_string(kCap)}});
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < kCap; ++i) {
    auto viewer = rig.open("stuck" + std::to_string(i), stuck->port());
    if (!viewer) quit("a stuck session did not open");
    viewer->sendBinary(std::string(32 * kMiB, 'x'));
    viewers.push_back(viewer);
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  auto newId = rig.open("new-id", echo->port(), 0, 2s);
  auto replacing = rig.open("stuck0", echo->port(), 1);
  fmt::print("  at the cap: a new id {}; an open replacing a stuck id {}\n",
             newId ? "opens (UNEXPECTED)" : "is refused", replacing ? "opens" : "is REFUSED");
  int ended = 0;
  for (std::size_t i = 1; i < viewers.size(); ++i) {
    if (viewers[i]->waitClosed(120s)) ++ended;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("  stuck sessions ended by the terminal write deadline: {} of {} after {:.1f} s\n",
             ended, kCap - 1, seconds);
  auto later = rig.open("later", echo->port());
  fmt::print("  then a new id {}; /status: {}; {}\n", later ? "opens" : "is REFUSED",
             rig.statusReads(5), rig.figures());
  fmt::print("  session errors:{}\n", rig.errors());
  const bool ok = rig.healthy() && replacing && later && ended == kCap - 1;
  fmt::print("  relay alive and serving: {}\n", ok ? "yes" : "NO");
  return ok;
}

struct FramesRun {
  std::uint64_t carried = 0;
  std::uint64_t peakRss = 0;  // KiB
  int ended = 0;              // sessions the relay ended before their frames were carried
  bool ok = false;
};

// 8 sessions carrying 64 MiB frames; `addressSpace` 0 runs the relay without a limit.
FramesRun carryFrames(std::uint64_t addressSpace) {
  constexpr int kSessions = 8;
  constexpr int kRounds = 3;
  constexpr std::size_t kFrame = 64 * kMiB;
  std::atomic<std::uint64_t> received = 0;
  auto sink = terminal([&](int fd) {
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) received += got;
  });
  Rig rig({}, addressSpace);
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < kSessions; ++i) {
    auto viewer = rig.open("f" + std::to_string(i), sink->port());
    if (!viewer) quit("a session did not open");
    viewers.push_back(viewer);
  }
  fmt::print("  before: {}\n", rig.figures());
  const std::string frame(kFrame, 'f');
  FramesRun run;
  std::uint64_t want = 0;
  for (int round = 0; round < kRounds && !viewers.empty(); ++round) {
    want = received + viewers.size() * kFrame;
    for (auto& viewer : viewers) viewer->sendBinary(frame);
    // A session the relay ends for want of memory never carries its frame: waiting stops once
    // what the sessions still open can carry has arrived.
    const auto until = Clock::now() + 120s;
    while (received < want && Clock::now() < until && benchsupport::alive(rig.pid())) {
      run.peakRss =
          std::max<std::uint64_t>(run.peakRss, benchsupport::statusFigure(rig.pid(), "VmRSS"));
      std::erase_if(viewers, [&](const auto& viewer) {
        if (!viewer->waitClosed(0ms)) return false;
        ++run.ended;
        want -= kFrame;
        return true;
      });
      std::this_thread::sleep_for(20ms);
    }
  }
  run.carried = received;
  fmt::print(
      "  carried {:.0f} MiB of {:.0f} MiB; sessions ended by the relay: {} of {}; peak resident "
      "{:.1f} MiB\n",
      static_cast<double>(run.carried) / kMiB,
      static_cast<double>(kRounds * kSessions * kFrame) / kMiB, run.ended, kSessions,
      run.peakRss / 1024.0);
  std::this_thread::sleep_for(1s);
  fmt::print("  idle after the frames: {}; /status: {}\n", rig.figures(), rig.statusReads(5));
  auto after = rig.open("after", sink->port());
  fmt::print("  then a new session {}\n", after ? "opens" : "is REFUSED");
  run.ok = rig.healthy() && after;
  fmt::print("  relay alive and serving: {}\n", run.ok ? "yes" : "NO");
  return run;
}

bool framesPhase() {
  fmt::print("== frames: 8 sessions, 3 rounds of one 64 MiB frame each (address space {} MiB)\n",
             kAddressSpace / kMiB);
  const FramesRun limited = carryFrames(kAddressSpace);
  fmt::print("== frames, reference: the same without an address-space limit\n");
  const FramesRun reference = carryFrames(0);
  fmt::print(
      "  target: the relay alive and serving, a session whose frame finds no memory ended alone; "
      "carried {:.0f} MiB under the limit, {:.0f} MiB without it\n",
      static_cast<double>(limited.carried) / kMiB, static_cast<double>(reference.carried) / kMiB);
  return limited.ok && reference.ok;
}

// `sessions` sessions and the control connection each sent 64 MiB pings; `addressSpace` 0
// runs the relay without a limit.
bool sendPings(std::uint64_t addressSpace, int sessions) {
  constexpr int kRounds = 3;
  constexpr std::size_t kPing = 64 * kMiB;
  auto echo = terminal();
  Rig rig({}, addressSpace);
  std::atomic<int> pongs = 0;
  auto countPongs = [&](std::string_view payload) { pongs += payload.size() == kPing; };
  rig.control().onPong(countPongs);
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < sessions; ++i) {
    auto viewer = rig.open("p" + std::to_string(i), echo->port());
    if (!viewer) quit("a session did not open");
    viewer->onPong(countPongs);
    viewers.push_back(viewer);
  }
  fmt::print("  before: {}\n", rig.figures());
  int ended = 0;
  std::uint64_t peakRss = 0;
  for (int round = 0; round < kRounds && benchsupport::alive(rig.pid()); ++round) {
    pongs = 0;
    const int endedBefore = ended;
    const int pinged = static_cast<int>(viewers.size()) + 1;
    for (auto& viewer : viewers) viewer->sendPing(std::string(kPing, 'p'));
    rig.control().sendPing(std::string(kPing, 'p'));
    // A connection whose pong finds no memory is ended; waiting stops once the others have
    // answered.
    const auto until = Clock::now() + 120s;
    auto answered = [&] { return pongs + ended - endedBefore >= pinged; };
    while (!answered() && Clock::now() < until && benchsupport::alive(rig.pid())) {
      peakRss = std::max<std::uint64_t>(peakRss, benchsupport::statusFigure(rig.pid(), "VmRSS"));
      std::erase_if(viewers, [&](const auto& viewer) {
        if (!viewer->waitClosed(0ms)) return false;
        ++ended;
        return true;
      });
      if (rig.control().waitClosed(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  const bool controlEnded = rig.control().waitClosed(0ms);
  // The relay opens its control connection again 2 seconds after it ended.
  if (controlEnded) rig.follow(1);
  fmt::print("  sessions ended by the relay: {} of {}; control connection {}; peak resident "
             "{:.1f} MiB\n",
             ended, sessions, controlEnded ? "ended and opened again" : "kept", peakRss / 1024.0);
  std::this_thread::sleep_for(1s);
  fmt::print("  idle after the pings: {}; /status: {}\n", rig.figures(), rig.statusReads(5));
  int carrying = 0;
  for (auto& viewer : viewers) {
    viewer->sendBinary("echo");
    if (viewer->receive(4, 5s) == "echo") ++carrying;
  }
  // A session's place and threads are given back once it has ended.
  for (auto& viewer : viewers) viewer->close();
  std::this_thread::sleep_for(1s);
  auto after = rig.open("after", echo->port());
  fmt::print("  sessions still carrying data: {} of {}; once they are closed a new session {}\n",
             carrying, viewers.size(), after ? "opens" : "is REFUSED");
  const bool ok = rig.healthy() && after && carrying == static_cast<int>(viewers.size());
  fmt::print("  relay alive and serving: {}\n", ok ? "yes" : "NO");
  return ok;
}

bool pingsPhase() {
  fmt::print("== pings: 4 sessions and the control connection, 3 rounds of one 64 MiB ping each "
             "(address space {} MiB)\n",
             kAddressSpace / kMiB);
  const bool limited = sendPings(kAddressSpace, 4);
  fmt::print("== pings, without a limit: 8 sessions and the control connection (target: idle "
             "resident memory as before the pings)\n");
  const bool unlimited = sendPings(0, 8);
  return limited && unlimited;
}

// A name server on loopback that never answers, and a resolver configuration naming it; empty
// when its port cannot be had (not root).
struct SilentNameServer {
  int fd = -1;
  std::string resolvConf;

  SilentNameServer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0x7F00350B);  // 127.0.53.11
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    char path[] = "/tmp/vncrelay-resolv-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return;
    const std::string text = "nameserver 127.0.53.11\noptions timeout:5 attempts:2\n";
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    if (written) resolvConf = path;
  }
  ~SilentNameServer() {
    if (!resolvConf.empty()) ::unlink(resolvConf.c_str());
    if (fd >= 0) ::close(fd);
  }
};

bool replacingPhase() {
  constexpr int kCap = 16;
  constexpr int kOpens = 2000;
  constexpr int kBurst = 100;
  fmt::print("== replacing: {} opens with one id and an unanswered terminal name, limit {} "
             "(address space {} MiB)\n",
             kOpens, kCap, kAddressSpace / kMiB);
  SilentNameServer names;
  if (names.resolvConf.empty()) {
    fmt::print("  skipped: no silent name server on port 53 (needs root)\n");
    return true;
  }
  auto echo = terminal();
  Rig rig({{"SCANLUME_VNC_RELAY_MAX_SESSIONS", std::to_string(kCap)}}, kAddressSpace,
          names.resolvConf);
  auto kept = rig.open("kept", echo->port());
  if (!kept) quit("a session did not open");
  fmt::print("  before: {}\n", rig.figures());
  std::uint64_t peakThreads = 0;
  for (int sent = 0; sent < kOpens && benchsupport::alive(rig.pid()); sent += kBurst) {
    for (int i = 0; i < kBurst; ++i) {
      rig.control().sendText(openCommand("same", echo->port(), "terminal.invalid"));
    }
    std::this_thread::sleep_for(200ms);
    peakThreads =
        std::max<std::uint64_t>(peakThreads, benchsupport::statusFigure(rig.pid(), "Threads"));
  }
  fmt::print("  peak threads: {}; {}\n", peakThreads, rig.figures());
  fmt::print("  session errors:{}\n", rig.errors());
  fmt::print("  /status during the lookups (50 reads): {}\n", rig.statusReads(50));
  // Lookups that the name server holds end by themselves within 10 seconds (5 s, 2 tries);
  // the replaced sessions' lookups are not started again.
  std::this_thread::sleep_for(12s);
  fmt::print("  after their time: {}; /status (50 reads): {}\n", rig.figures(),
             rig.statusReads(50));
  kept->sendBinary("echo");
  const bool carrying = kept->receive(4, 5s) == "echo";
  auto after = rig.open("after", echo->port());
  fmt::print("  the session before still carries data: {}; then a new session {}\n",
             carrying ? "yes" : "NO", after ? "opens" : "is REFUSED");
  const bool ok = rig.healthy() && carrying && after;
  fmt::print("  relay alive and serving: {}\n", ok ? "yes" : "NO");
  return ok;
}

}  // namespace
}  // namespace scanlume

int main(int argc, char** argv) {
  using namespace scanlume;
  std::vector<std::string> phases(argv + 1, argv + argc);
  if (phases.empty()) phases = {"threads", "stuck", "frames", "pings", "replacing"};
  bool ok = true;
  for (const std::string& phase : phases) {
    if (phase == "threads") {
      ok = threadsPhase() && ok;
    } else if (phase == "stuck") {
      ok = stuckPhase() && ok;
    } else if (phase == "frames") {
      ok = framesPhase() && ok;
    } else if (phase == "pings") {
      ok = pingsPhase() && ok;
    } else if (phase == "replacing") {
      ok = replacingPhase() && ok;
    } else {
      quit("no phase " + phase);
    }
  }
  return ok ? 0 : 1;
}
