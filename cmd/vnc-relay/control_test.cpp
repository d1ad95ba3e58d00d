// The control loop against the fake central service and a connector's edge status on
// loopback: settings, the control URL, pings both ways, and reconnects with fresh settings.

#include "cmd/vnc-relay/relay_test_support.h"
#include "internal/websocket/raw_server_test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::vncrelay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RelayTest;
using testsupport::eventually;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ControlLoop : public RelayTest {};

TEST_F(ControlLoop, NotConfiguredConnectorIsReadAgainEveryThreeSecondsWithoutALogLine) {
  struct Case {
    std::string name;
    int status;
    json::Value reply;
  };
  const std::vector<Case> cases = {
      {"loopback only", 403, json::Value::object({{"ok", false}, {"detail", "loopback_only"}})},
      {"no bundle", 200, fakeconnector::edgeReply(central_->url(), "", "")},
      {"token null", 200,
       json::Value::object(
           {{"central_url", "http://x"}, {"connector_id", "c"}, {"vnc_relay_token", nullptr}})},
      {"config unreadable", 500, json::Value::object({{"ok", false}, {"error", "broken"}})},
  };
  // Set before the start, so that the relay's very first reading already meets a connector that is
  // not configured.
  edge_.reply(cases[0].status, cases[0].reply);
  startRelay();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asleep after a reading: the status is set by then.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    edge_.reply(c.status, c.reply);
    // Counted while the relay sleeps, so a higher count can only come from the reading that the 3
    // s below set off.
    const int before = edge_.calls();
    clock_.advance(seconds(3));
    ASSERT_TRUE(eventually([&] { return edge_.calls() > before; }));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    EXPECT_EQ(relay_->status().last_error, "relay is not configured");
    EXPECT_FALSE(relay_->status().connected);
  }
  // Not even the case that names a reachable central URL, but has no connector id or token, led to
  // a connection.
  EXPECT_EQ(central_->controlCount(), 0u);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ControlLoop, StoppedConnectorShowsTheConnectionError) {
  websocket::testing::RawServer closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/edge/status";
  // The port was the test's own a moment ago and nobody listens on it now, so the connection is
  // refused at once. The server object stays, as its port number is needed again below.
  closed.closeListener();
  startRelay(true, url);
  ASSERT_TRUE(eventually([&] { return !relay_->status().last_error.empty(); }));
  EXPECT_FALSE(relay_->status().connected);
  EXPECT_NE(relay_->status().last_error.find("127.0.0.1:" + std::to_string(closed.port())),
            std::string::npos)
      << relay_->status().last_error;
  // A connector that does not answer shows in the status alone, unlike a failure of the control
  // connection, which is also logged.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ControlLoop, ACentralURLWithABadPortIsAParseErrorInTheStatusAndTheLog) {
  edge_.reply(200, fakeconnector::edgeReply("http://127.0.0.1:abc/"));
  startRelay();
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  // Read without a wait of its own: the status has to be set by the time the line is logged.
  EXPECT_EQ(relay_->status().last_error, R"(parse central url: invalid port ":abc" after host)");
  EXPECT_FALSE(relay_->status().connected);
  EXPECT_TRUE(
      logLines()[0].ends_with(R"( relay control: parse central url: invalid port ":abc" after host)"
                              "\n"))
      << logLines()[0];
}

TEST_F(ControlLoop, AConnectorReplyPastOneMebibyteIsRefusedUnread) {
  json::Value reply = fakeconnector::edgeReply(central_->url());
  // The padding alone is 1048576 bytes, exactly the limit, and the JSON around it takes the body
  // past it. The reply is otherwise complete, so only its size can keep the relay from connecting.
  reply.asObject().set("padding", std::string(1024 * 1024, 'x'));
  edge_.reply(200, std::move(reply));
  startRelay();
  ASSERT_TRUE(eventually([&] { return !relay_->status().last_error.empty(); }));
  EXPECT_NE(relay_->status().last_error.find("response body exceeds 1048576"), std::string::npos)
      << relay_->status().last_error;
  EXPECT_EQ(central_->controlCount(), 0u);
}

TEST_F(ControlLoop, ConnectsWithTheSettingsInTheQuery) {
  startRelay();
  auto peer = control();
  ASSERT_TRUE(peer);
  const fakecentral::Upgrade& upgrade = peer->upgrade();
  EXPECT_EQ(upgrade.path, "/ws/vnc/relay/control");
  // The token is sent in query encoding: "tok+en%261" reads back as "tok en&1". A bare & would end
  // the token there and begin another parameter.
  EXPECT_EQ(upgrade.rawQuery,
            "connector_id=c-1&relay_token=tok+en%261&version=1.14.12&os=windows&arch=amd64");
  EXPECT_EQ(upgrade.userAgent, "Scanlume-VNC-Relay/1.14.12");
  // The central service sees the upgrade before the relay has handled the answer to it, so the
  // status may lag behind.
  ASSERT_TRUE(eventually([&] { return relay_->status().connected; }));
  const RelayStatus status = relay_->status();
  EXPECT_EQ(status.last_error, "");
  EXPECT_EQ(status.sessions, 0);
  // The test clock's starting time, as nothing has advanced it here.
  EXPECT_EQ(status.last_seen_at, 1704067200);
}

TEST_F(ControlLoop, AnswersPingsAndIgnoresWhatItDoesNotKnow) {
  startRelay();
  auto peer = control();
  ASSERT_TRUE(peer);
  peer->sendText(R"({"type":"hello"})");
  peer->sendText("[1,2]");
  peer->sendText("not json");
  // The same JSON that is answered below as text gets no answer in a binary frame.
  peer->sendBinary(R"({"type":"ping"})");
  peer->sendPing("frame-ping");
  // This pong also shows that the connection outlived the four frames before it, the broken JSON
  // included.
  EXPECT_EQ(peer->pongs(1), std::vector<std::string>{"frame-ping"});
  // A field the relay does not know does not keep the message from being taken as a ping.
  peer->sendText(R"({"type":"ping","extra":1})");
  // The answer to the text ping is the first message: nothing came for the others.
  const json::Value answer = nextMessage(*peer, true);
  EXPECT_EQ(json::write(answer), R"({"ts":1704067200,"type":"ping"})");
}

TEST_F(ControlLoop, PingsEveryTwentyFiveSeconds) {
  startRelay();
  auto peer = control();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return relay_->status().connected; }));
  // The relay has to be asleep before the clock moves; a sleep begun after the advance would count
  // its 25 s from the later time and no ping would come.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(seconds(25));
  EXPECT_EQ(json::write(nextMessage(*peer, true)), R"({"ts":1704067225,"type":"ping"})");
  // Starting time plus 25 s. The ping can reach the peer before the status is updated, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return relay_->status().last_seen_at == 1704067225; }));
}

TEST_F(ControlLoop, ReconnectsWithFreshSettingsAfterTheCentralServiceCloses) {
  startRelay();
  auto first = control(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return relay_->status().connected; }));
  // Moves the clock to 1704067210, so that a last_seen_at renewed by the disconnect would differ
  // from the one expected below. 10 s is too short for a ping to fall due.
  clock_.advance(seconds(10));
  // Changed before the close, so that whatever the relay reads after it has the new id and token.
  edge_.reply(200, fakeconnector::edgeReply(central_->url(), "c-2", "second"));
  first->close();

  ASSERT_TRUE(eventually([&] { return !relay_->status().connected; }));
  const RelayStatus down = relay_->status();
  EXPECT_EQ(down.last_error, "EOF");
  EXPECT_EQ(down.last_seen_at, 1704067200);  // kept while disconnected
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  EXPECT_TRUE(logLines()[0].ends_with(" relay control: EOF\n")) << logLines()[0];

  ASSERT_TRUE(clock_.waitForSleepers(1));
  // The pause runs on the test clock: no second connection comes until it is advanced.
  EXPECT_EQ(central_->controlCount(), 1u);
  clock_.advance(seconds(2));
  auto second = control(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->upgrade().query.at("connector_id"), "c-2");
  EXPECT_EQ(second->upgrade().query.at("relay_token"), "second");
}

// A central service that stops reading while it sends: the relay's answers fill the connection
// until a write can send nothing within the write deadline; the relay then leaves the
// connection, the status says why, and it connects again after its usual pause.
TEST_F(ControlLoop, LeavesACentralServiceThatStopsReading) {
  websocket::testing::RawServer central;
  edge_.reply(200, fakeconnector::edgeReply("http://127.0.0.1:" + std::to_string(central.port())));
  // The clock is not advanced before the timeout is expected, so this deadline passes in real
  // time; it is kept short for the test's sake.
  writeTimeout_ = milliseconds(100);
  startRelay();
  central.acceptUpgrade();
  ASSERT_TRUE(eventually([&] { return relay_->status().connected; }));
  {
    // Pings of 1 MiB, each answered with a pong as large, none of which is read. The relay's
    // hang-up ends the flood.
    std::jthread flood([&] {
      const std::string ping =
          websocket::testing::serverFrame(websocket::kPing, std::string(1 << 20, 'p'));
      // Stops at the first failed send, and after 256 MiB at the latest, so the thread ends even
      // if the relay never hangs up. The jthread is joined at the end of the block, before the
      // connection is closed below.
      for (int i = 0; i < 256 && central.sendAll(ping); ++i) {
      }
    });
    ASSERT_TRUE(eventually([&] { return !relay_->status().connected; }));
  }
  const std::string error = relay_->status().last_error;
  // Only the two ends are compared, as what stands between them is not fixed by the test.
  EXPECT_TRUE(error.starts_with("write tcp ") && error.ends_with(": i/o timeout")) << error;
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  EXPECT_TRUE(logLines()[0].ends_with(" relay control: " + error + "\n")) << logLines()[0];

  // Closes the accepted connection only; the listener stays open for the relay's next attempt.
  central.closePeer();
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(seconds(2));
  EXPECT_TRUE(central.acceptUpgrade().starts_with("GET /ws/vnc/relay/control?"));
  EXPECT_TRUE(eventually([&] { return relay_->status().connected; }));
}

// A refusal that echoes the request must not put the token into the status or the log.
TEST_F(ControlLoop, KeepsTheTokenOutOfTheStatusAndTheLog) {
  websocket::testing::RawServer refusing;
  edge_.reply(200, fakeconnector::edgeReply("http://127.0.0.1:" + std::to_string(refusing.port()),
                                            "c-1", "s3cret token"));
  startRelay();
  const std::string request = refusing.acceptRequest();
  // The blank travels as +, so the reply below echoes the token in two spellings: "s3cret token"
  // in its text and "s3cret+token" in the request line, which is the request up to its first CR.
  ASSERT_NE(request.find("relay_token=s3cret+token"), std::string::npos);
  refusing.send("HTTP/1.1 403 Forbidden\r\n\r\nbad token s3cret token in " +
                request.substr(0, request.find('\r')));
  // The reply gives no length for its body, so the close is what marks its end.
  refusing.closePeer();
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  const std::string error = relay_->status().last_error;
  EXPECT_TRUE(error.starts_with("websocket handshake failed: HTTP/1.1 403 Forbidden")) << error;
  // Both spellings begin with "s3cret", so one search covers them.
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  // Shows that the echoed text did reach the error with the token replaced, rather than being left
  // out altogether.
  EXPECT_NE(error.find("REDACTED"), std::string::npos) << error;
  EXPECT_EQ(logLines()[0].find("s3cret"), std::string::npos) << logLines()[0];
}

}  // namespace
}  // namespace scanlume::vncrelay
