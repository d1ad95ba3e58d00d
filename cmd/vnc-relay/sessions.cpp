#include "cmd/vnc-relay/sessions.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>

#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "internal/sync/thread_start.h"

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
Error pumpTCPToWS(sys::TcpStream& terminal, websocket::Conn& central) {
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
Error pumpWSToTCP(websocket::Conn& central, sys::TcpStream& terminal) {
  std::string payload;
  for (;;) {
    auto opcode = central.readFrame(payload);
    if (!opcode) return opcode.error();
    if (*opcode == websocket::kText || *opcode == websocket::kBinary) {
      if (auto written = terminal.writeAll(payload); !written) return written.error();
    } else if (*opcode == websocket::kPing) {
      // A pong that cannot be built or sent ends the connection, and so the next read.
      (void)central.writeFrame(websocket::kPong, payload);
    }
    // Whatever the frame was: a ping or a stray fragment is as large as any data frame.
    websocket::releaseLargePayload(payload);
  }
}

}  // namespace

// One session's cancel signal. Once the session is connected, cancelling it closes its
// connections, which ends its copying.
struct Sessions::Run {
  sync::Mutex mu;
  bool cancelled GUARDED_BY(mu) = false;
  // Called under `mu`, so that once it is taken away no call of it is still running.
  std::function<void()> onCancel GUARDED_BY(mu);
  bool registered = false;  // the dials' thread only
  // Admitted at the limit because it replaces a registered session: it takes that session's
  // place when it registers. Set before its dial starts.
  bool inheritsPlace = false;
  // Whether this run counts against maxSessions; given up once, at its end or to its successor.
  std::atomic<bool> holdsPlace{false};

  void cancel() {
    sync::Lock lock(mu);
    cancelled = true;
    if (onCancel) onCancel();
  }
  bool isCancelled() {
    sync::Lock lock(mu);
    return cancelled;
  }
  // Calls `close` on cancellation from now on, at once when already cancelled; an empty
  // function stops that.
  void closeOnCancel(std::function<void()> close) {
    sync::Lock lock(mu);
    onCancel = std::move(close);
    if (cancelled && onCancel) onCancel();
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
    : clock_(clock),
      status_(status),
      dialer_(dialer),
      options_(options),
      dials_(std::make_unique<TerminalDials>(
          clock, TerminalDialOptions{.attemptTimeout = options.terminalConnectTimeout,
                                     .retryWait = kRetryWait,
                                     .budget = kTerminalBudget,
                                     .resolve = options.resolve,
                                     // Bounded with the sessions: the lookups of replaced
                                     // sessions outlive them.
                                     .maxLookups = options.maxSessions})) {}

Sessions::~Sessions() {
  // The dials first: one that connects or registers after the sessions were cancelled would
  // start a session that nothing ends.
  dials_.reset();
  {
    sync::Lock lock(registryMu_);
    for (auto& [id, run] : relaySessions_) run->cancel();
  }
  std::list<Task> tasks;
  {
    sync::Lock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins; a task's end takes the lock
}

void Sessions::start(RelayConfig config, json::Value command,
                     std::shared_ptr<websocket::Conn> control) {
  const std::string id = textOf(command.find("session_id"));
  const std::string host = textOf(command.find("device_ip"));
  const int port = parsePort(command.find("port"));
  if (id.empty() || host.empty()) {
    sendSessionError(*control, id, std::string(kBadOpenCommand));
    return;
  }
  auto run = std::make_shared<Run>();
  if (!takePlace(id, *run)) {
    sendSessionError(*control, id, busy());
    return;
  }
  // A target on this computer is refused like a malformed command, before it can replace a
  // running session; a name that cannot be looked up now is retried like any other failure.
  dials_->add(TerminalDial{
      .host = host,
      .port = std::to_string(port),
      .cancelled = [run] { return run->isCancelled(); },
      .allowed = [this](const auto& endpoints) { return targetAllowed(endpoints); },
      .started = [this, id, run] { return registerRun(id, run); },
      .ended = [this, config = std::move(config), id, run, control = std::move(control)](
                   TerminalDialEnd end) { dialEnded(config, id, run, control, std::move(end)); },
  });
}

bool Sessions::takePlace(const std::string& id, Run& run) {
  if (takeFreePlace(run)) return true;
  // A session stuck on its terminal would otherwise keep its id refused for good at the limit.
  sync::Lock registry(registryMu_);
  run.inheritsPlace = relaySessions_.contains(id);
  return run.inheritsPlace;
}

bool Sessions::takeFreePlace(Run& run) {
  sync::Lock lock(tasksMu_);
  if (places_ >= options_.maxSessions) return false;
  ++places_;
  run.holdsPlace = true;
  return true;
}

std::string Sessions::busy() const {
  return fmt::format("relay busy: {} sessions already run", options_.maxSessions);
}

void Sessions::releasePlace(Run& run) {
  if (!run.holdsPlace.exchange(false)) return;
  sync::Lock lock(tasksMu_);
  --places_;
}

std::int64_t Sessions::sessionCount() const {
  sync::Lock lock(registryMu_);
  return static_cast<std::int64_t>(relaySessions_.size());
}

bool Sessions::registerRun(const std::string& id, const std::shared_ptr<Run>& run) {
  if (run->inheritsPlace) {
    std::shared_ptr<Run> current;
    {
      sync::Lock lock(registryMu_);
      auto entry = relaySessions_.find(id);
      if (entry != relaySessions_.end()) current = entry->second;
    }
    if (current && current->holdsPlace.exchange(false)) {
      run->holdsPlace = true;
    } else if (!takeFreePlace(*run)) {
      // The session it came to replace has ended meanwhile, and its place has gone to another.
      return false;
    }
  }
  run->registered = true;
  std::shared_ptr<Run> replaced;
  {
    sync::Lock lock(registryMu_);
    auto [entry, added] = relaySessions_.try_emplace(id, run);
    if (!added) replaced = std::exchange(entry->second, run);
  }
  // Outside the lock: cancelling a connected session closes its connections.
  if (replaced) replaced->cancel();
  return true;
}

void Sessions::finishSession(const std::string& id, const std::shared_ptr<Run>& run) {
  run->cancel();
  {
    sync::Lock lock(registryMu_);
    // A newer session with the same id keeps its entry.
    auto entry = relaySessions_.find(id);
    if (entry != relaySessions_.end() && entry->second == run) relaySessions_.erase(entry);
  }
  status_.setRelayStatus(true, "", sessionCount());
}

bool Sessions::targetAllowed(const std::vector<sys::Endpoint>& endpoints) const {
  for (const auto& endpoint : endpoints) {
    switch (endpoint.kind()) {
      case sys::AddressKind::ordinary:
        break;
      case sys::AddressKind::loopback:
        if (!options_.allowLoopbackTargets) return false;
        break;
      case sys::AddressKind::unspecified:
      case sys::AddressKind::multicast:
        return false;
    }
  }
  return true;
}

void Sessions::dialEnded(const RelayConfig& config, const std::string& id,
                         const std::shared_ptr<Run>& run,
                         const std::shared_ptr<websocket::Conn>& control, TerminalDialEnd end) {
  using Reason = TerminalDialEnd::Reason;
  if (end.reason == Reason::connected) {
    // A terminal that stops reading would otherwise hold the session, and its place, for ever.
    if (options_.terminalWriteTimeout > std::chrono::nanoseconds::zero()) {
      end.connection->setWriteTimeout(options_.terminalWriteTimeout);
    }
    sync::Lock lock(tasksMu_);
    // Finished tasks are joined here, so the list holds only live sessions and a few just done.
    tasks_.remove_if([](const Task& task) { return task.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto started =
        sync::startThread([this, config, id, run, control, done,
                           terminal = std::move(end.connection)](std::stop_token) mutable {
          runConnected(config, id, run, *control, std::move(terminal));
          // The place first: a session seen gone has left its place.
          releasePlace(*run);
          finishSession(id, run);
          done->store(true);
        });
    if (started) {
      tasks_.push_back(Task{std::move(*started), done});
      return;
    }
    // Out of threads: this session is refused, the relay runs on. The terminal connection
    // went with the task that never started.
    end.reason = Reason::noThread;
    end.lastError = started.error().message;
  }
  if (end.reason == Reason::noThread) {
    end.lastError = "relay cannot start the session: " + end.lastError;
  }
  if (end.reason == Reason::refusedTarget) end.lastError = kBadOpenCommand;
  if (end.reason == Reason::notStarted) end.lastError = busy();
  if (end.reason == Reason::gaveUp) end.lastError = std::string(kDidNotOpen) + end.lastError;
  if (!end.lastError.empty()) sendSessionError(*control, id, std::move(end.lastError));
  releasePlace(*run);
  if (run->registered) finishSession(id, run);
}

void Sessions::runConnected(const RelayConfig& config, const std::string& id,
                            const std::shared_ptr<Run>& run, websocket::Conn& control,
                            std::unique_ptr<sys::TcpStream> terminal) {
  auto url = sessionURL(config, id);
  auto central = url ? dialer_.dial(*url) : fail(url.error());
  if (!central) {
    sendSessionError(control, id, central.error().message);
    terminal->close();
    return;
  }
  (void)control.writeJSON(
      json::Value::object({{"session_id", id}, {"type", "session_tcp_connected"}}));
  status_.setRelayStatus(true, "", sessionCount());

  websocket::Conn& ws = **central;
  auto closeBoth = [&] {
    ws.close();
    terminal->close();
  };
  run->closeOnCancel(closeBoth);
  // Either direction's end closes both connections, which ends the other.
  auto toCentral = sync::startThread([&](std::stop_token) {
    pumpTCPToWS(*terminal, ws);
    closeBoth();
  });
  // Without a thread for the second direction the session ends at once.
  if (toCentral) pumpWSToTCP(ws, *terminal);
  closeBoth();
  if (toCentral) toCentral->join();
  run->closeOnCancel({});
}

}  // namespace scanlume::vncrelay
