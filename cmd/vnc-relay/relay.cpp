/*
 * Keeps the relay connected: each pass of run loads the settings, dials the control WebSocket and
 * stays in runControl until that connection ends, then records the redacted error and waits before
 * the next pass. Inside runControl a reader thread handles incoming messages while the calling
 * thread sends a ping every 25 seconds and refreshes the session count. Open commands go from the
 * reader to sessions_, which shares the status board and the dialer with the control connection.
 */
#include "cmd/vnc-relay/relay.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/sync/mutex.h"
#include "internal/sync/thread_start.h"

namespace scanlume::vncrelay {
namespace {

using std::chrono::seconds;

constexpr auto kSettingsTimeout = seconds(3);
constexpr auto kAfterSettingsError = seconds(3);
constexpr auto kAfterControlError = seconds(2);
constexpr auto kPingInterval = seconds(25);
// The connector's reply is a few hundred bytes; a larger one is no settings reply, and reading
// it whole could take the relay's memory.
constexpr std::size_t kMaxSettingsReply = 1024 * 1024;

httpclient::ClientOptions connectorClientOptions() {
  httpclient::ClientOptions options;
  options.timeout = kSettingsTimeout;
  options.connectTimeout = kSettingsTimeout;
  options.maxResponseBytes = kMaxSettingsReply;
  return options;
}

RelayOptions withWriteTimeout(RelayOptions options) {
  options.dial.writeTimeout = options.writeTimeout;
  options.sessions.terminalWriteTimeout = options.writeTimeout;
  return options;
}

}  // namespace

// The initialisers run in the order the members are declared, and the order matters: dialer_ and
// sessions_ are built from options_ after the write timeout has been put into it, and sessions_
// takes references made from the members before it.
Relay::Relay(RelayOptions options)
    : options_(withWriteTimeout(std::move(options))),
      clock_(*options_.clock),
      connector_(connectorClientOptions()),
      dialer_(options_.dial),
      status_(clock_),
      sessions_(clock_, status_, dialer_, options_.sessions) {}

Relay::~Relay() = default;

void Relay::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto config = loadRelayConfig(connector_, options_.edgeStatusURL);
    if (!config) {
      // Without settings there is no token to hide, but credentials in URLs are still redacted.
      status_.setRelayStatus(false, redactSecrets(config.error().message, {}), 0);
      clock_.sleepFor(kAfterSettingsError, stop);
      continue;
    }
    const Error ended = runControl(*config, stop);
    if (stop.stop_requested()) return;
    const std::string text = redactSecrets(ended.message, *config);
    status_.setRelayStatus(false, text, 0);
    log::line("relay control: {}", text);
    clock_.sleepFor(kAfterControlError, stop);
  }
}

Error Relay::runControl(const RelayConfig& config, std::stop_token stop) {
  auto url = controlURL(config);
  if (!url) return url.error();
  auto dialled = dialer_.dial(*url);
  if (!dialled) return dialled.error();
  std::shared_ptr<websocket::Conn> conn = std::move(*dialled);
  status_.setRelayStatus(true, "", 0);

  // The reader's one result; it never waits to hand it over.
  sync::Mutex mu;
  std::condition_variable_any readerDone;
  std::optional<Error> result;
  // The thread uses this function's locals by reference, so it must be joined before the function
  // returns. It ignores its stop token; closing the connection is what ends its read.
  auto reader = sync::startThread([&](std::stop_token) {
    Error error = readControl(conn, config);
    sync::Lock lock(mu);
    result = std::move(error);
    readerDone.notify_all();
  });
  if (!reader) {
    // Out of threads for the moment: this connection ends and the next one tries again.
    conn->close();
    return Error("control reader: " + reader.error().message);
  }

  clock::SteadyTime nextPing = clock_.steadyNow() + kPingInterval;
  sync::Lock lock(mu);
  while (!clock_.waitUntil(lock.native(), readerDone, nextPing, stop, [&] { return result.has_value(); })) {
    if (stop.stop_requested()) break;
    // The lock is dropped for the write, which can block up to the write timeout, so that the
    // reader can store its result meanwhile.
    lock.unlock();
    sendPing(*conn);  // a failed write does not end the connection; only the reader does
    status_.setRelayStatus(true, "", sessions_.sessionCount());
    lock.lock();
    // Counted from the last due time and not from now, so pings fall due 25, 50 and 75 seconds
    // after the start however long a write takes.
    nextPing += kPingInterval;
  }
  // The reader needs mu to store its result; joining it with the lock held would deadlock.
  lock.unlock();
  conn->close();
  reader->join();
  return result.value_or(Error("stopped"));
}

Error Relay::readControl(const std::shared_ptr<websocket::Conn>& conn, const RelayConfig& config) {
  std::string payload;
  for (;;) {
    auto opcode = conn->readFrame(payload);
    if (!opcode) return opcode.error();
    if (*opcode == websocket::kPing) {
      (void)conn->writeFrame(websocket::kPong, payload);
    } else if (*opcode == websocket::kText) {
      // Like a frame whose buffer cannot be had, it ends this connection only, opened again.
      if (!handleControlMessage(conn, config, payload)) return Error("control message: out of memory");
    }
    websocket::releaseLargePayload(payload);
  }
}

bool Relay::handleControlMessage(const std::shared_ptr<websocket::Conn>& conn,
                                 const RelayConfig& config, const std::string& payload) {
  std::optional<Result<json::Value>> parsed;
  // Only running out of memory returns false and so ends the connection. Text that is not a JSON
  // object, or has an unknown type, is passed over and the connection stays open.
  try {
    parsed = json::parse(payload);
  } catch (const std::bad_alloc&) {
    return false;
  }
  Result<json::Value>& message = *parsed;
  if (!message || !message->isObject()) return true;
  const std::string type = textOf(message->find("type"));
  if (type == "open" || type == "open_session") {
    sessions_.start(config, std::move(*message), conn);
  } else if (type == "ping") {
    sendPing(*conn);
  }
  return true;
}

void Relay::sendPing(websocket::Conn& conn) const {
  const auto now = clock::unixSeconds(clock_);
  (void)conn.writeJSON(json::Value::object({{"ts", now}, {"type", "ping"}}));
}

}  // namespace scanlume::vncrelay
