// Sessions end to end: a viewer on the fake central service and the fake VNC terminal, with
// the relay between them on loopback.

#include "cmd/vnc-relay/sessions.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "cmd/vnc-relay/relay_test_support.h"
#include "internal/websocket/raw_server_test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::vncrelay {
namespace {

using std::chrono::seconds;
using testsupport::eventually;

class Session : public testing::RelayTest {
 protected:
  // The control connection of a started relay.
  std::shared_ptr<fakecentral::Peer> connect(bool allowLoopbackTargets = true) {
    startRelay(allowLoopbackTargets);
    auto peer = control();
    if (peer) eventually([&] { return relay_->status().connected; });
    return peer;
  }
  // A session with a fake terminal (the fixture's unless given) opened through `peer`, once the
  // viewer has the greeting.
  std::shared_ptr<fakecentral::Peer> openSession(fakecentral::Peer& peer, const std::string& id,
                                                 const fakevnc::Terminal* terminal = nullptr) {
    peer.sendText(openCommand(id, "127.0.0.1", (terminal ? terminal : terminal_.get())->port()));
    auto viewer = central_->waitSession(id);
    if (viewer) {
      EXPECT_EQ(viewer->receive(12), "RFB 003.008\n");
    }
    return viewer;
  }
  // The threads of this process.
  static std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      ++count;
    }
    return count;
  }
  // A terminal whose VNC server greets and then stops reading, with a small receive buffer
  // that the relay's writes fill at once.
  static std::unique_ptr<fakevnc::Terminal> stuckTerminal() {
    fakevnc::Options options;
    options.serve = [](int fd) {
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      pollfd hangup{fd, 0, 0};
      ::poll(&hangup, 1, -1);  // until the connection is shut down
    };
    auto terminal = fakevnc::Terminal::start(std::move(options));
    EXPECT_TRUE(terminal) << terminal.error().message;
    return terminal ? std::move(*terminal) : nullptr;
  }
  // A loopback port on which nothing listens.
  static int closedPort() {
    websocket::testing::RawServer server;
    const int port = server.port();
    server.closeListener();
    return port;
  }
};

TEST_F(Session, CarriesTheScreenBothWays) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto viewer = openSession(*peer, "s/1 a");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(
      viewer->upgrade().target,
      "/ws/vnc/relay/session/s%2F1%20a?connector_id=c-1&relay_token=tok+en%261&version=1.14.12");
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s/1 a","type":"session_tcp_connected"})");
  ASSERT_TRUE(eventually([&] { return relay_->status().sessions == 1; }));

  viewer->sendBinary("client init");
  EXPECT_EQ(viewer->receive(11), "client init");
  viewer->sendText("as text");
  EXPECT_EQ(viewer->receive(7), "as text");
  // A ping is answered on the session and never reaches the terminal.
  viewer->sendPing("still there");
  EXPECT_EQ(viewer->pongs(1), std::vector<std::string>{"still there"});
  const std::string screen(200000, 's');
  viewer->sendBinary(screen);
  EXPECT_EQ(viewer->receive(screen.size()), screen);
}

TEST_F(Session, EndsWhenTheTerminalCloses) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto viewer = openSession(*peer, "s1");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(eventually([&] { return relay_->status().sessions == 1; }));
  terminal_->dropConnections();
  EXPECT_TRUE(viewer->waitClosed());
  ASSERT_TRUE(eventually([&] { return relay_->status().sessions == 0; }));
  EXPECT_TRUE(relay_->status().connected);
}

TEST_F(Session, EndsWhenTheViewerCloses) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto viewer = openSession(*peer, "s1");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  viewer->close();
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 0; }));
}

TEST_F(Session, RefusesTargetsOnThisComputerOrNoComputer) {
  auto peer = connect(false);
  ASSERT_TRUE(peer);
  for (const std::string ip : {"127.0.0.1", "localhost", "::1", "0.0.0.0", "224.0.0.1"}) {
    SCOPED_TRACE(ip);
    peer->sendText(openCommand("s-" + ip, ip, terminal_->port()));
    EXPECT_EQ(json::write(nextMessage(*peer)), R"({"error":"bad open command","session_id":"s-)" +
                                                   ip + R"(","type":"session_error"})");
  }
  EXPECT_EQ(terminal_->connections(), 0u);
  EXPECT_EQ(relay_->sessionCount(), 0);
}

TEST_F(Session, RejectsAnOpenCommandWithoutSessionOrAddress) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  peer->sendText(R"({"type":"open_session","session_id":"","device_ip":"10.0.0.5"})");
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"error":"bad open command","session_id":"","type":"session_error"})");
  peer->sendText(R"({"type":"open","session_id":"s2","device_ip":""})");
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"error":"bad open command","session_id":"s2","type":"session_error"})");
  EXPECT_EQ(relay_->sessionCount(), 0);
}

TEST_F(Session, GivesUpOnASilentTerminalAfter52Seconds) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const int port = closedPort();
  peer->sendText(openCommand("s1", "127.0.0.1", port));
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  // The control loop and the session's retry wait.
  ASSERT_TRUE(clock_.waitForSleepers(2));
  clock_.advance(seconds(20));
  ASSERT_TRUE(clock_.waitForSleepers(2));
  clock_.advance(seconds(33));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"error":"DroidVNC port 5900 did not open within 52 seconds: dial tcp 127.0.0.1:)" +
                std::to_string(port) +
                R"(: connect: connection refused","session_id":"s1","type":"session_error"})");
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 0; }));
}

TEST_F(Session, NewerSessionWithTheSameIdReplacesAConnectingOne) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  peer->sendText(openCommand("same", "127.0.0.1", closedPort()));
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  ASSERT_TRUE(clock_.waitForSleepers(2));
  // Two opens in a row: the other session does not wait for the connecting one.
  peer->sendText(openCommand("other", "127.0.0.1", terminal_->port()));
  ASSERT_TRUE(central_->waitSession("other"));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"other","type":"session_tcp_connected"})");

  ASSERT_TRUE(openSession(*peer, "same"));
  // The replaced session ended without a message of its own.
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"same","type":"session_tcp_connected"})");
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 2; }));
  EXPECT_EQ(central_->sessionCount("same"), 1u);
}

TEST_F(Session, SessionsOutliveTheirControlConnection) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto viewer = openSession(*peer, "s1");
  ASSERT_TRUE(viewer);
  peer->close();
  ASSERT_TRUE(eventually([&] { return !relay_->status().connected; }));
  viewer->sendBinary("after");
  EXPECT_EQ(viewer->receive(5), "after");
  EXPECT_EQ(relay_->sessionCount(), 1);
}

// Sessions still connecting wait for their terminals together: a burst of them takes no
// thread each.
TEST_F(Session, ABurstOfOpensToRefusingTerminalsTakesNoThreadEach) {
  constexpr int kBurst = 400;
  maxSessions_ = kBurst;
  auto peer = connect();
  ASSERT_TRUE(peer);
  const int port = closedPort();
  const std::size_t before = threadCount();
  for (int i = 0; i < kBurst; ++i)
    peer->sendText(openCommand("s" + std::to_string(i), "127.0.0.1", port));
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == kBurst; }));
  EXPECT_LT(threadCount(), before + 10);
}

// Past its limit the relay refuses an open command with a session_error and carries on; a
// place freed by a session that ends is open again.
TEST_F(Session, RefusesOpensPastItsLimitOfSessions) {
  maxSessions_ = 2;
  auto peer = connect();
  ASSERT_TRUE(peer);
  const int port = closedPort();
  peer->sendText(openCommand("s1", "127.0.0.1", port));
  auto viewer = openSession(*peer, "s2");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s2","type":"session_tcp_connected"})");
  peer->sendText(openCommand("s3", "127.0.0.1", terminal_->port()));
  EXPECT_EQ(
      json::write(nextMessage(*peer)),
      R"({"error":"relay busy: 2 sessions already run","session_id":"s3","type":"session_error"})");
  EXPECT_EQ(central_->sessionCount("s3"), 0u);

  viewer->close();
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  ASSERT_TRUE(openSession(*peer, "s4"));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s4","type":"session_tcp_connected"})");
  EXPECT_TRUE(relay_->status().connected);
}

TEST_F(Session, EndsWhenItsTerminalStopsReading) {
  writeTimeout_ = std::chrono::seconds(1);
  auto stuck = stuckTerminal();
  ASSERT_TRUE(stuck);
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto viewer = openSession(*peer, "s1", stuck.get());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  // Far more than the sockets between the relay and the terminal can hold.
  viewer->sendBinary(std::string(32 << 20, 'x'));
  EXPECT_TRUE(viewer->waitClosed(testsupport::kPatience));
  EXPECT_TRUE(eventually([&] { return relay_->sessionCount() == 0; }));
}

// At the limit, an open with the id of a registered session (one stuck on its terminal, say)
// replaces it; an open with a new id is still refused.
TEST_F(Session, AtItsLimitAnOpenReplacingARegisteredSessionTakesItsPlace) {
  maxSessions_ = 1;
  auto stuck = stuckTerminal();
  ASSERT_TRUE(stuck);
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto first = openSession(*peer, "s1", stuck.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s1","type":"session_tcp_connected"})");

  peer->sendText(openCommand("s1", "127.0.0.1", terminal_->port()));
  auto second = central_->waitSession("s1", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->receive(12), "RFB 003.008\n");
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s1","type":"session_tcp_connected"})");
  EXPECT_TRUE(first->waitClosed());
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));

  // The replacing session holds the one place now: a new id is refused, and the place is
  // free again once that session ends.
  peer->sendText(openCommand("s2", "127.0.0.1", terminal_->port()));
  EXPECT_EQ(
      json::write(nextMessage(*peer)),
      R"({"error":"relay busy: 1 sessions already run","session_id":"s2","type":"session_error"})");
  second->close();
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 0; }));
  ASSERT_TRUE(openSession(*peer, "s3"));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s3","type":"session_tcp_connected"})");
}

// A name server that holds every lookup of one name until it is told to answer.
struct SlowNameServer {
  std::mutex mu;
  std::condition_variable changed;
  bool asked = false;
  bool answering = false;

  void answer() {
    {
      std::lock_guard lock(mu);
      answering = true;
    }
    changed.notify_all();
  }
  static Resolver resolver(const std::shared_ptr<SlowNameServer>& server, std::string slowName) {
    return [server, slowName](const std::string& host, const std::string& port) {
      if (host != slowName) return sys::resolve(host, port);
      std::unique_lock lock(server->mu);
      server->asked = true;
      server->changed.notify_all();
      server->changed.wait(lock, [&] { return server->answering; });
      return sys::resolve("127.0.0.1", port);
    };
  }
};

// A name server that does not answer holds only the session whose terminal it names.
TEST_F(Session, ASlowLookupHoldsUpOnlyItsOwnSession) {
  auto nameServer = std::make_shared<SlowNameServer>();
  resolve_ = SlowNameServer::resolver(nameServer, "slow.example");
  // The slow session's attempt outlasts its lookup, however long the test takes.
  terminalConnectTimeout_ = std::chrono::minutes(5);
  auto peer = connect();
  ASSERT_TRUE(peer);
  peer->sendText(openCommand("slow", "slow.example", terminal_->port()));
  {
    std::unique_lock lock(nameServer->mu);
    ASSERT_TRUE(nameServer->changed.wait_for(lock, testsupport::kPatience,
                                             [&] { return nameServer->asked; }));
  }

  ASSERT_TRUE(openSession(*peer, "by-ip"));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"by-ip","type":"session_tcp_connected"})");
  EXPECT_EQ(central_->sessionCount("slow"), 0u);

  nameServer->answer();
  auto slow = central_->waitSession("slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->receive(12), "RFB 003.008\n");
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"slow","type":"session_tcp_connected"})");
  EXPECT_TRUE(eventually([&] { return relay_->sessionCount() == 2; }));
}

// A relay whose lookups of slow.example wait for the name server, with attempts that outlast
// them, and few places. The name server answers when the test ends, whatever happened: the
// relay waits for its lookups, which nothing can stop.
class SlowNames : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    maxSessions_ = 1;
    resolve_ = SlowNameServer::resolver(nameServer_, "slow.example");
    terminalConnectTimeout_ = std::chrono::minutes(5);
  }
  void TearDown() override {
    nameServer_->answer();
    Session::TearDown();
  }
  std::shared_ptr<SlowNameServer> nameServer_ = std::make_shared<SlowNameServer>();
};

// Opens that replace a running session look their terminal up, and a lookup outlives the
// session it was for: they start no more lookups than the relay has places.
TEST_F(SlowNames, OpensReplacingASessionStartNoMoreLookupsThanThereArePlaces) {
  constexpr int kReplacing = 40;
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto first = openSession(*peer, "s1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  const std::size_t before = threadCount();
  for (int i = 0; i < kReplacing; ++i)
    peer->sendText(openCommand("s1", "slow.example", terminal_->port()));
  // Dials start in the order of their opens: once this one has replaced the running session,
  // every open before it has started its lookup or found none free.
  peer->sendText(openCommand("s1", "127.0.0.1", closedPort()));
  ASSERT_TRUE(first->waitClosed());
  EXPECT_LT(threadCount(), before + 10);
  EXPECT_EQ(relay_->sessionCount(), 1);
}

// A replacing open whose session has ended before it could take that session's place takes a
// free place like a new id, or is refused when there is none.
TEST_F(SlowNames, AReplacementWhoseSessionHasEndedNeedsAFreePlace) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto first = openSession(*peer, "s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s1","type":"session_tcp_connected"})");
  // Admitted at the limit to replace s1; its lookup holds it before it can.
  peer->sendText(openCommand("s1", "slow.example", terminal_->port()));
  {
    std::unique_lock lock(nameServer_->mu);
    ASSERT_TRUE(nameServer_->changed.wait_for(lock, testsupport::kPatience,
                                             [&] { return nameServer_->asked; }));
  }
  first->close();
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 0; }));
  ASSERT_TRUE(openSession(*peer, "s2"));
  EXPECT_EQ(json::write(nextMessage(*peer)),
            R"({"session_id":"s2","type":"session_tcp_connected"})");

  nameServer_->answer();
  EXPECT_EQ(
      json::write(nextMessage(*peer)),
      R"({"error":"relay busy: 1 sessions already run","session_id":"s1","type":"session_error"})");
  EXPECT_EQ(central_->sessionCount("s1"), 1u);
  EXPECT_EQ(relay_->sessionCount(), 1);
}

TEST(ParsePort, TakesWholeNumbersInRangeAndElse5900) {
  const std::vector<std::pair<json::Value, int>> cases = {
      {json::Value(5901), 5901},
      {json::Value("5901"), 5901},
      {json::Value("+5901"), 5901},
      {json::Value(1), 1},
      {json::Value(65535), 65535},
      {json::Value(0), 5900},
      {json::Value(70000), 5900},
      {json::Value(5900.5), 5900},
      {json::Value("59x"), 5900},
      {json::Value(""), 5900},
      {json::Value(nullptr), 5900},
      {json::Value(-1), 5900},
      {json::parseNumber("5.901e3").value(), 5901},
      {json::parseNumber("1e6").value(), 5900},
  };
  for (const auto& [value, port] : cases) {
    SCOPED_TRACE(json::write(value));
    EXPECT_EQ(parsePort(&value), port);
  }
  EXPECT_EQ(parsePort(nullptr), 5900);
}

}  // namespace
}  // namespace scanlume::vncrelay
