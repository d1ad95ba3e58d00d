#include "cmd/vnc-relay/sessions.h"

#include <array>
#include <charconv>
#include <condition_variable>

#include "internal/json/json.h"

namespace scanlume::vncrelay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kTerminalBudget = seconds(52);
constexpr auto kRetryWait = milliseconds(1100);
constexpr std::size_t kChunk = 32768;
constexpr std::string_view kBadOpenCommand = "bad open command";
constexpr std::string_view kDidNotOpen = "DroidVNC port 5900 did not open within 52 seconds: ";

void sendSessionError(websocket::Conn& control, const std::string& id, std::string error) {
  // A failed write is ignored: the control connection's reader notices a broken connection.
  (void)control.writeJSON(json::Value::object(
      {{"error", std::move(error)}, {"session_id", id}, {"type", "session_error"}}));
}

// Terminal to central service: every read becomes one binary frame at once.
Error pumpTCPToWS(websocket::TcpConnection& terminal, websocket::Conn& central) {
  std::array<char, kChunk> buffer;
  for (;;) {
    auto got = terminal.readSome(buffer);
    if (!got) return got.error();
    if (auto sent = central.writeFrame(websocket::kBinary, std::string_view(buffer.data(), *got));
        !sent) {
      return sent.error();
    }
  }
}

// Central service to terminal: data frames become one write each; pings are answered here.
Error pumpWSToTCP(websocket::Conn& central, websocket::TcpConnection& terminal) {
  std::string payload;
  for (;;) {
    auto opcode = central.readFrame(payload);
    if (!opcode) return opcode.error();
    if (*opcode == websocket::kText || *opcode == websocket::kBinary) {
      if (auto written = terminal.writeAll(payload); !written) return written.error();
    } else if (*opcode == websocket::kPing) {
      (void)central.writeFrame(websocket::kPong, payload);
    }
  }
}

}  // namespace

// One session's cancel signal, which also wakes its waits when a copying direction ends.
struct Sessions::Run {
  std::mutex mu;
  std::condition_variable_any cv;
  bool cancelled = false;
  bool pumpEnded = false;

  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  }
  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  void pumpEnd() {
    std::lock_guard lock(mu);
    pumpEnded = true;
    cv.notify_all();
  }
};

int parsePort(const json::Value* value, int fallback) {
  const std::string text = textOf(value);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
      port > 65535) {
    return fallback;
  }
  return static_cast<int>(port);
}

Sessions::Sessions(clock::Clock& clock, StatusBoard& status, const websocket::Dialer& dialer,
                   SessionOptions options)
    : clock_(clock), status_(status), dialer_(dialer), options_(options) {}

Sessions::~Sessions() {
  stop_.request_stop();
  {
    std::lock_guard lock(registryMu_);
    for (auto& [id, run] : relaySessions_) run->cancel();
  }
  std::lock_guard lock(tasksMu_);
  tasks_.clear();  // joins
}

void Sessions::start(RelayConfig config, json::Value command,
                     std::shared_ptr<websocket::Conn> control) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are joined here, so the list holds only live sessions and a few just done.
  tasks_.remove_if([](const Task& task) { return task.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(
      Task{std::jthread([this, config = std::move(config), command = std::move(command),
                         control = std::move(control), done, stop = stop_.get_token()] {
             runSession(config, command, *control, stop);
             done->store(true);
           }),
           done});
}

std::int64_t Sessions::sessionCount() const {
  std::lock_guard lock(registryMu_);
  return static_cast<std::int64_t>(relaySessions_.size());
}

void Sessions::registerRun(const std::string& id, const std::shared_ptr<Run>& run) {
  std::lock_guard lock(registryMu_);
  auto [entry, added] = relaySessions_.try_emplace(id, run);
  if (!added) {
    entry->second->cancel();
    entry->second = run;
  }
}

void Sessions::finishSession(const std::string& id, const std::shared_ptr<Run>& run) {
  run->cancel();
  {
    std::lock_guard lock(registryMu_);
    // A newer session with the same id keeps its entry.
    auto entry = relaySessions_.find(id);
    if (entry != relaySessions_.end() && entry->second == run) relaySessions_.erase(entry);
  }
  status_.setRelayStatus(true, "", sessionCount());
}

bool Sessions::targetAllowed(const std::vector<websocket::Endpoint>& endpoints) const {
  for (const auto& endpoint : endpoints) {
    switch (endpoint.kind()) {
      case websocket::AddressKind::ordinary:
        break;
      case websocket::AddressKind::loopback:
        if (!options_.allowLoopbackTargets) return false;
        break;
      case websocket::AddressKind::unspecified:
      case websocket::AddressKind::multicast:
        return false;
    }
  }
  return true;
}

std::unique_ptr<websocket::TcpConnection> Sessions::dialTerminal(const std::string& id,
                                                                 const std::string& host,
                                                                 const std::string& port, Run& run,
                                                                 websocket::Conn& control,
                                                                 std::stop_token stop) {
  const clock::SteadyTime deadline = clock_.steadyNow() + kTerminalBudget;
  const std::string address = websocket::joinHostPort(host, port);
  while (!run.isCancelled() && !stop.stop_requested()) {
    // Resolved at every attempt, and every answer screened again: a name may come to point
    // at this computer later.
    Result<websocket::TcpConnection> connection = fail("no attempt");
    if (auto endpoints = websocket::resolve(host, port); !endpoints) {
      connection = fail(endpoints.error());
    } else if (!targetAllowed(*endpoints)) {
      sendSessionError(control, id, std::string(kBadOpenCommand));
      return nullptr;
    } else {
      connection =
          websocket::TcpConnection::dial(*endpoints, address, options_.terminalConnectTimeout);
    }
    if (connection) return std::make_unique<websocket::TcpConnection>(std::move(*connection));
    if (clock_.steadyNow() > deadline) {
      sendSessionError(control, id, std::string(kDidNotOpen) + connection.error().message);
      return nullptr;
    }
    std::unique_lock lock(run.mu);
    clock_.waitUntil(lock, run.cv, clock_.steadyNow() + kRetryWait, stop,
                     [&] { return run.cancelled; });
  }
  return nullptr;
}

void Sessions::runSession(const RelayConfig& config, const json::Value& command,
                          websocket::Conn& control, std::stop_token stop) {
  const std::string id = textOf(command.find("session_id"));
  const std::string host = textOf(command.find("device_ip"));
  const int port = parsePort(command.find("port"));
  // A target on this computer is refused like a malformed command, before it can replace a
  // running session; a name that cannot be resolved now is retried like any other failure.
  auto endpoints = websocket::resolve(host, std::to_string(port));
  if (id.empty() || host.empty() || (endpoints && !targetAllowed(*endpoints))) {
    sendSessionError(control, id, std::string(kBadOpenCommand));
    return;
  }
  auto run = std::make_shared<Run>();
  registerRun(id, run);

  auto terminal = dialTerminal(id, host, std::to_string(port), *run, control, stop);
  if (!terminal) {
    finishSession(id, run);
    return;
  }
  auto url = sessionURL(config, id);
  auto central = url ? dialer_.dial(*url) : fail(url.error());
  if (!central) {
    sendSessionError(control, id, central.error().message);
    terminal->close();
    finishSession(id, run);
    return;
  }
  (void)control.writeJSON(
      json::Value::object({{"session_id", id}, {"type", "session_tcp_connected"}}));
  status_.setRelayStatus(true, "", sessionCount());

  websocket::Conn& ws = **central;
  {
    std::jthread toCentral([&] {
      pumpTCPToWS(*terminal, ws);
      run->pumpEnd();
    });
    std::jthread toTerminal([&] {
      pumpWSToTCP(ws, *terminal);
      run->pumpEnd();
    });
    {
      std::unique_lock lock(run->mu);
      run->cv.wait(lock, stop, [&] { return run->pumpEnded || run->cancelled; });
    }
    // Closing both connections ends the other direction too; the threads join here.
    ws.close();
    terminal->close();
  }
  finishSession(id, run);
}

}  // namespace scanlume::vncrelay
