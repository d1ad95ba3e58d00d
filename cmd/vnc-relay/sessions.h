#pragma once

// Remote-screen sessions: each joins a terminal's VNC server (TCP) with a session WebSocket to
// the central service and copies bytes both ways until either side ends. A session runs as a
// task of its own and outlives the control connection that asked for it.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/vnc-relay/relay_config.h"
#include "cmd/vnc-relay/relay_status.h"
#include "cmd/vnc-relay/terminal_dials.h"
#include "internal/clock/clock.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "internal/websocket/websocket.h"

namespace scanlume::vncrelay {

inline constexpr int kDefaultVncPort = 5900;

// The port of an open command: the value printed as text and read as a decimal integer, or
// `fallback` when that fails or lies outside 1 to 65535.
int parsePort(const json::Value* value, int fallback = kDefaultVncPort);

// Sessions at once, those still connecting included, unless the installation says otherwise.
inline constexpr std::size_t kDefaultMaxSessions = 128;

struct SessionOptions {
  std::chrono::nanoseconds terminalConnectTimeout = std::chrono::milliseconds(1400);
  // A write to the terminal that can send nothing for this long ends the session.
  std::chrono::nanoseconds terminalWriteTimeout = std::chrono::seconds(30);
  // Loopback targets would let a remote viewer reach this computer's loopback-only services;
  // only tests allow them.
  bool allowLoopbackTargets = false;
  // Past this many sessions at once an open command is refused with a session_error: the
  // central service cannot make the relay take more than it can carry.
  std::size_t maxSessions = kDefaultMaxSessions;
  // Looks up the terminals' host names; tests give one that blocks.
  Resolver resolve = sys::resolve;
};

class Sessions {
 public:
  Sessions(clock::Clock& clock, StatusBoard& status, const websocket::Dialer& dialer,
           SessionOptions options);
  // Cancels every session and waits for their tasks.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Runs one session for an open command; its messages go to `control`. It connects to the
  // terminal among the other sessions' dials and then runs as a task of its own. Never throws:
  // a session that cannot be started is refused with a session_error.
  void start(RelayConfig config, json::Value command, std::shared_ptr<websocket::Conn> control);
  // Entries in the session registry.
  [[nodiscard]] std::int64_t sessionCount() const;

 private:
  struct Run;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Takes one of the maxSessions places for the run; false when none is free and the run
  // replaces no registered session.
  bool takePlace(const std::string& id, Run& run);
  // Takes a free place for the run; false when none is.
  bool takeFreePlace(Run& run);
  // The refusal of a session for want of a place.
  std::string busy() const;
  // Gives the run's place back, when it still holds one.
  void releasePlace(Run& run);
  // What a session does once its terminal dial has ended.
  void dialEnded(const RelayConfig& config, const std::string& id, const std::shared_ptr<Run>& run,
                 const std::shared_ptr<websocket::Conn>& control, TerminalDialEnd end);
  // The connected session's task up to its end: the session WebSocket, then the copying both
  // ways.
  void runConnected(const RelayConfig& config, const std::string& id,
                    const std::shared_ptr<Run>& run, websocket::Conn& control,
                    std::unique_ptr<sys::TcpStream> terminal);
  // Registers the run under the id, cancelling the one it replaces; false when it came to take
  // the place of a session that has gone and no place is free.
  bool registerRun(const std::string& id, const std::shared_ptr<Run>& run);
  void finishSession(const std::string& id, const std::shared_ptr<Run>& run);
  bool targetAllowed(const std::vector<sys::Endpoint>& endpoints) const;

  clock::Clock& clock_;
  StatusBoard& status_;
  const websocket::Dialer& dialer_;
  const SessionOptions options_;

  mutable sync::Mutex registryMu_;
  std::map<std::string, std::shared_ptr<Run>> relaySessions_ GUARDED_BY(registryMu_);

  sync::Mutex tasksMu_;
  std::list<Task> tasks_ GUARDED_BY(tasksMu_);
  std::size_t places_ GUARDED_BY(tasksMu_) = 0;  // runs that hold a place (Run::holdsPlace), under tasksMu_

  // Last, so that it goes first: its dials end through the members above.
  std::unique_ptr<TerminalDials> dials_;
};

}  // namespace scanlume::vncrelay
