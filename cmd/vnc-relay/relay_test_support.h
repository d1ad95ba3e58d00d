#pragma once

// A relay under test with its real neighbours on loopback: a connector's edge status served by
// a real HTTP server, the fake central service and a fake VNC terminal. Time for the relay's
// waits is a manual clock the test advances.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vnc-relay/relay.h"
#include "internal/clock/manual_clock.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/sync/mutex.h"
#include "testing/fakecentral/fakecentral.h"
#include "testing/fakeconnector/edge_status.h"
#include "testing/fakevnc/fakevnc.h"

namespace scanlume::vncrelay::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto central = fakecentral::Service::start();
    ASSERT_TRUE(central) << central.error().message;
    central_ = std::move(*central);
    auto terminal = fakevnc::Terminal::start();
    ASSERT_TRUE(terminal) << terminal.error().message;
    terminal_ = std::move(*terminal);
    edge_.reply(200, fakeconnector::edgeReply(central_->url()));
  }
  void TearDown() override { stopRelay(); }

  void startRelay(bool allowLoopbackTargets = true, std::string edgeStatusURL = {}) {
    RelayOptions options;
    options.edgeStatusURL = edgeStatusURL.empty() ? edge_.url() : std::move(edgeStatusURL);
    options.clock = &clock_;
    options.dial.handshakeTimeout = seconds(10);
    options.sessions.allowLoopbackTargets = allowLoopbackTargets;
    options.writeTimeout = writeTimeout_;
    options.sessions.maxSessions = maxSessions_;
    options.sessions.terminalConnectTimeout = terminalConnectTimeout_;
    options.sessions.resolve = resolve_;
    relay_ = std::make_unique<Relay>(std::move(options));
    runner_ = std::jthread([this](std::stop_token stop) { relay_->run(stop); });
  }
  void stopRelay() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
    relay_.reset();
  }

  // The relay's control connection, once open.
  std::shared_ptr<fakecentral::Peer> control(std::size_t index = 0) {
    return central_->waitControl(index);
  }
  // The next control message from the relay, as JSON; its pings are passed over unless asked
  // for.
  static json::Value nextMessage(fakecentral::Peer& peer, bool pings = false) {
    for (;;) {
      auto message = peer.next();
      if (!message || !message->text) return nullptr;
      auto parsed = json::parse(message->data);
      if (!parsed) return nullptr;
      if (pings || json::defaultText(parsed->find("type")) != "ping") return *parsed;
    }
  }
  std::string openCommand(const std::string& id, const std::string& ip, int port) const {
    return json::write(json::Value::object(
        {{"type", "open"}, {"session_id", id}, {"device_ip", ip}, {"port", port}}));
  }

  std::vector<std::string> logLines() {
    sync::Lock lock(logMu_);
    return log_;
  }

  // Real time: a write that makes no progress for this long ends its connection.
  std::chrono::nanoseconds writeTimeout_ = std::chrono::minutes(1);
  std::size_t maxSessions_ = kDefaultMaxSessions;
  // Real time: one connect attempt to a terminal, its lookup included.
  std::chrono::nanoseconds terminalConnectTimeout_ = std::chrono::milliseconds(1400);
  Resolver resolve_ = sys::resolve;
  clock::ManualClock clock_;
  fakeconnector::EdgeStatus edge_;
  std::unique_ptr<fakecentral::Service> central_;
  std::unique_ptr<fakevnc::Terminal> terminal_;
  std::unique_ptr<Relay> relay_;
  std::jthread runner_;

  sync::Mutex logMu_;
  std::vector<std::string> log_ GUARDED_BY(logMu_);
  log::ScopedSink sink_{[this](std::string_view line) {
    sync::Lock lock(logMu_);
    log_.emplace_back(line);
  }};
};

}  // namespace scanlume::vncrelay::testing
