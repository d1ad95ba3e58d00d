// The relay program under a storm of open commands: a fake central service sends 10,000 "open"
// commands in bursts (most to terminals that refuse, some with ids already running, some to a
// real terminal) while real sessions carry screen data, and the relay's threads and resident
// memory are sampled throughout. Prints the peak threads and memory beside the relay's own
// figures before the storm (the reference), the opens refused for the session limit, and
// whether the relay and its real sessions lived through it; exits non-zero when either did not.
//   bench_vncrelay_soak [opens] [burst]     (10,000 and 500 by default)

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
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

constexpr int kRealSessions = 8;
constexpr std::size_t kScreenChunk = 64 * 1024;

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "vncrelay soak: " << what << "\n";
  std::exit(1);
}

std::string openCommand(const std::string& id, std::uint16_t port) {
  return json::write(json::Value::object(
      {{"type", "open"}, {"session_id", id}, {"device_ip", "127.0.0.1"}, {"port", port}}));
}

// A loopback port on which nothing listens: every connect to it is refused at once.
std::uint16_t refusingPort() {
  auto terminal = fakevnc::Terminal::start();
  if (!terminal) quit(terminal.error().message);
  return (*terminal)->port();  // closed with the terminal
}

}  // namespace
}  // namespace scanlume

int main(int argc, char** argv) {
  using namespace scanlume;
  const int opens = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int burst = argc > 2 ? std::stoi(argv[2]) : 500;

  fakecentral::Options centralOptions;
  centralOptions.ioThreads = 4;
  auto central = fakecentral::Service::start(centralOptions);
  if (!central) quit(central.error().message);
  auto terminal = fakevnc::Terminal::start();
  if (!terminal) quit(terminal.error().message);
  const std::uint16_t refusing = refusingPort();
  fakeconnector::EdgeStatus edge;
  edge.reply(200, fakeconnector::edgeReply((*central)->url()));

  const pid_t relay = benchsupport::startRelay(SCANLUME_RELAY_BIN, edge.url());
  if (relay < 0) quit("the relay did not start");
  auto control = (*central)->waitControl(0);
  if (!control) quit("the relay did not connect");

  // Real sessions, each echoing screen-sized chunks through the terminal for the whole storm.
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < kRealSessions; ++i) {
    const std::string id = "real" + std::to_string(i);
    control->sendText(openCommand(id, (*terminal)->port()));
    auto viewer = (*central)->waitSession(id);
    if (!viewer || viewer->receive(fakevnc::kGreeting.size()) != fakevnc::kGreeting) {
      quit("session " + id + " did not open");
    }
    viewers.push_back(viewer);
  }
  std::atomic<bool> storming = true;
  std::atomic<std::uint64_t> carried = 0;
  std::atomic<int> broken = 0;
  std::vector<std::jthread> carriers;
  for (auto& viewer : viewers) {
    carriers.emplace_back([&, viewer] {
      const std::string chunk(kScreenChunk, 's');
      while (storming) {
        viewer->sendBinary(chunk);
        if (viewer->receive(chunk.size()) != chunk) {
          ++broken;
          return;
        }
        carried += chunk.size();
      }
    });
  }

  // What the relay answers on the control connection.
  std::atomic<int> refused = 0, otherErrors = 0, connected = 0;
  control->onMessage([&](const fakecentral::Message& message) {
    auto parsed = json::parse(message.data);
    if (!parsed) return;
    const json::Value* type = parsed->find("type");
    if (!type || !type->isString()) return;
    if (type->asString() == "session_error") {
      const json::Value* error = parsed->find("error");
      const bool busy = error && error->isString() && error->asString().starts_with("relay busy");
      ++(busy ? refused : otherErrors);
    } else if (type->asString() == "session_tcp_connected") {
      ++connected;
    }
  });

  std::this_thread::sleep_for(500ms);
  const std::uint64_t threadsBefore = benchsupport::statusFigure(relay, "Threads");
  const std::uint64_t rssBefore = benchsupport::statusFigure(relay, "VmRSS");
  std::atomic<std::uint64_t> peakThreads = threadsBefore, peakRss = rssBefore;
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peakThreads =
          std::max<std::uint64_t>(peakThreads, benchsupport::statusFigure(relay, "Threads"));
      peakRss = std::max<std::uint64_t>(peakRss, benchsupport::statusFigure(relay, "VmRSS"));
      std::this_thread::sleep_for(10ms);
    }
  });

  // Of every ten opens: one to the real terminal under one of 32 ids (each replacing the
  // session that holds its id), seven to the refusing port under one of 96 ids, two to the
  // refusing port under ids of their own, which stay connecting until the relay gives up.
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < opens && benchsupport::alive(relay);) {
    for (int i = 0; i < burst && sent < opens; ++i, ++sent) {
      const int kind = sent % 10;
      if (kind == 0) {
        control->sendText(openCommand("churn" + std::to_string(sent % 32), (*terminal)->port()));
      } else if (kind <= 7) {
        control->sendText(openCommand("pend" + std::to_string(sent % 96), refusing));
      } else {
        control->sendText(openCommand("own" + std::to_string(sent), refusing));
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  const double stormSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  storming = false;
  carriers.clear();
  sampler.request_stop();
  sampler.join();
  const bool relayAlive = benchsupport::alive(relay);

  fmt::print("opens sent: {} in bursts of {} over {:.1f} s\n", opens, burst, stormSeconds);
  fmt::print(
      "sessions refused (relay busy): {}; other session errors: {}; sessions connected: {}\n",
      refused.load(), otherErrors.load(), connected.load());
  fmt::print("peak threads: {} (before the storm: {})\n", peakThreads.load(), threadsBefore);
  fmt::print("peak resident memory: {:.1f} MiB (before the storm: {:.1f} MiB)\n",
             static_cast<double>(peakRss.load()) / 1024.0, static_cast<double>(rssBefore) / 1024.0);
  fmt::print("real sessions: {} carrying {:.1f} MiB through the storm, {} broken\n", kRealSessions,
             static_cast<double>(carried.load()) / (1024.0 * 1024.0), broken.load());
  fmt::print("relay alive: {}\n", relayAlive ? "yes" : "NO");
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  return relayAlive && broken == 0 ? 0 : 1;
}
