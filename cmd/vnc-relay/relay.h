#pragma once

// The relay: it reads its settings from the connector, keeps one control WebSocket open to the
// central service, reconnecting for ever, and opens a session whenever the central service asks
// for one on that connection.
//
//   Relay relay(options);
//   auto status = serveRelayStatus("127.0.0.1:8099", relay);
//   relay.run({});  // returns only when its stop token is requested

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "cmd/vnc-relay/relay_config.h"
#include "cmd/vnc-relay/relay_status.h"
#include "cmd/vnc-relay/sessions.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/client.h"
#include "internal/websocket/websocket.h"

namespace scanlume::vncrelay {

// A write to the central service or a terminal that can send nothing for this long ends that
// connection: a peer that stops reading would otherwise hold it, and its writers, for ever.
inline constexpr std::chrono::seconds kWriteTimeout{30};

struct RelayOptions {
  // The connector's edge status (kEdgeStatusURL in the program).
  std::string edgeStatusURL;
  clock::Clock* clock = &clock::systemClock();
  websocket::DialOptions dial;
  SessionOptions sessions;
  // For the central service's connections and the terminals' alike; it replaces what `dial`
  // and `sessions` say.
  std::chrono::nanoseconds writeTimeout = kWriteTimeout;
};

class Relay {
 public:
  explicit Relay(RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The reconnect loop: settings, control connection, wait, again.
  void run(std::stop_token stop);

  [[nodiscard]] RelayStatus status() const { return status_.snapshot(); }
  [[nodiscard]] std::int64_t sessionCount() const { return sessions_.sessionCount(); }

 private:
  // The error that ended the control connection.
  Error runControl(const RelayConfig& config, std::stop_token stop);
  // Reads one control connection until it fails; the failure.
  Error readControl(const std::shared_ptr<websocket::Conn>& conn, const RelayConfig& config);
  // One text message of the control connection.
  // False when the message is too large to read in the memory there is.
  bool handleControlMessage(const std::shared_ptr<websocket::Conn>& conn, const RelayConfig& config,
                            const std::string& payload);
  void sendPing(websocket::Conn& conn) const;

  RelayOptions options_;
  clock::Clock& clock_;
  httpclient::Client connector_;
  websocket::Dialer dialer_;
  StatusBoard status_;
  Sessions sessions_;
};

}  // namespace scanlume::vncrelay
