#pragma once

// Remote-screen sessions: each joins a terminal's VNC server (TCP) with a session WebSocket to
// the central service and copies bytes both ways until either side ends. A session runs as a
// task of its own and outlives the control connection that asked for it.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/vnc-relay/relay_config.h"
#include "cmd/vnc-relay/relay_status.h"
#include "internal/clock/clock.h"
#include "internal/json/value.h"
#include "internal/websocket/websocket.h"

namespace scanlume::vncrelay {

inline constexpr int kDefaultVncPort = 5900;

// The port of an open command: the value printed as text and read as a decimal integer, or
// `fallback` when that fails or lies outside 1 to 65535.
int parsePort(const json::Value* value, int fallback = kDefaultVncPort);

struct SessionOptions {
  std::chrono::nanoseconds terminalConnectTimeout = std::chrono::milliseconds(1400);
  // Loopback targets would let a remote viewer reach this computer's loopback-only services;
  // only tests allow them.
  bool allowLoopbackTargets = false;
};

class Sessions {
 public:
  Sessions(clock::Clock& clock, StatusBoard& status, const websocket::Dialer& dialer,
           SessionOptions options);
  // Cancels every session and waits for their tasks.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Runs one session for an open command as a task of its own; its messages go to `control`.
  void start(RelayConfig config, json::Value command, std::shared_ptr<websocket::Conn> control);
  // Entries in the session registry.
  [[nodiscard]] std::int64_t sessionCount() const;

 private:
  struct Run;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void runSession(const RelayConfig& config, const json::Value& command, websocket::Conn& control,
                  std::stop_token stop);
  // Registers the run under the id, cancelling the one it replaces.
  void registerRun(const std::string& id, const std::shared_ptr<Run>& run);
  void finishSession(const std::string& id, const std::shared_ptr<Run>& run);
  // Connects to the terminal, retrying for 52 seconds; nullptr when the session ended on the
  // way (its message, if any, sent).
  std::unique_ptr<websocket::TcpConnection> dialTerminal(const std::string& id,
                                                         const std::string& host,
                                                         const std::string& port, Run& run,
                                                         websocket::Conn& control,
                                                         std::stop_token stop);
  bool targetAllowed(const std::vector<websocket::Endpoint>& endpoints) const;

  clock::Clock& clock_;
  StatusBoard& status_;
  const websocket::Dialer& dialer_;
  const SessionOptions options_;

  mutable std::mutex registryMu_;
  std::map<std::string, std::shared_ptr<Run>> relaySessions_;

  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::stop_source stop_;
};

}  // namespace scanlume::vncrelay
