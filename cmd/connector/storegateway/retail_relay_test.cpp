// Retail data: relayed at once when the service takes it, queued and journaled otherwise, and
// delivered by the outbox with its back-off on the manual clock.
#include "cmd/connector/storegateway/retail_relay.h"

#include <gtest/gtest.h>

#include "cmd/connector/storegateway/delivery_test_support.h"
#include "internal/managerstore/managerstore.h"

namespace scanlume::storegateway {
namespace {

using std::chrono::seconds;
using testing::Call;
using testing::DeliveryTest;
using testing::Reply;

const std::string kPath = std::string(fakedelivery::kRetailDataPath);
// The sum is written as 12.50 so that comparing the sent body also shows that numbers are not
// reformatted.
const std::string kBatch = R"({"batch_id":"b-1","rows":[{"sum":12.50}]})";

TEST(RetailKeys, FollowThePayloadsMarks) {
  const std::string sha = managerstore::defaultOperationKey("retail_history_v1", "[1,2]");
  struct Case {
    std::string payload;
    std::string historyKey;
    std::string operationKey;
  };
  // An empty expected key means that this key is not checked for the row. 12345 stays plain while
  // 1234567 turns into 1.234567e+06, the float64 form; " b7 " is trimmed; a null batch_id counts
  // as absent, so the ack's request_id is used.
  for (const Case& c : std::vector<Case>{
           {R"({"batch_id":12345})", "retail-history:12345", ""},
           {R"({"batch_id":1234567})", "retail-history:1.234567e+06", ""},
           {R"({"batch_id":" b7 "})", "retail-history:b7", ""},
           {R"({"batch_id":null,"sync_ack":{"request_id":"r1"}})", "retail-history-ack:r1", ""},
           {R"({"sync_ack":"r1","request_id":7})", "", "retail_history_v1:7"},
           {R"({"refund_id":0.00001,"request_id":7})", "", "retail_history_v1:1e-05"},
           {"[1,2]", "retail-history:" + sha, "retail_history_v1:" + sha},
       }) {
    SCOPED_TRACE(c.payload);
    if (!c.historyKey.empty()) {
      EXPECT_EQ(retailHistoryKey(c.payload), c.historyKey);
    }
    if (!c.operationKey.empty()) {
      EXPECT_EQ(operationKey("retail_history_v1", c.payload), c.operationKey);
    }
  }
  // Without a usable batch or ack the key is the SHA-256 form.
  EXPECT_EQ(retailHistoryKey(R"({"sync_ack":"r1","request_id":7})"),
            "retail-history:" + managerstore::defaultOperationKey(
                                    "retail_history_v1", R"({"sync_ack":"r1","request_id":7})"));
}

TEST(RetailKeys, RetryDelaysDoubleUpToFiveMinutes) {
  // The index is the attempt count. 0 is treated like 1, hence two fives, and from 7 on the 300 s
  // limit holds.
  const std::vector<std::int64_t> expected = {5, 5, 10, 20, 40, 80, 160, 300, 300};
  for (std::int64_t attempts = 0; attempts <= 8; ++attempts) {
    EXPECT_EQ(retailRetryDelay(attempts).count(), expected[attempts]) << attempts;
  }
}

TEST(DeliveryBinding, IsReadAfreshAndCompleteOnlyWithAllItNeeds) {
  testsupport::TempDir dir;
  struct Case {
    std::string file;  // "" for none
    bool complete;
    std::string url;
  };
  // A store_id given as a string empties the whole binding, url included, whereas an inactive flag
  // or a blank token keeps the url and just makes the binding incomplete. The accepted url loses
  // its spaces and trailing slashes.
  for (
      const Case& c : std::vector<Case>{
          {"", false, ""},
          {R"({"active":true,"server_url":" https://d.example/base/// ","installation_token":" t "})",
           true, "https://d.example/base"},
          {R"({"active":true,"store_id":"17","server_url":"https://d","installation_token":"t"})",
           false, ""},
          {R"({"active":false,"server_url":"https://d","installation_token":"t"})", false,
           "https://d"},
          {R"({"active":true,"server_url":"https://d","installation_token":"  "})", false,
           "https://d"},
          {"not json", false, ""},
      }) {
    SCOPED_TRACE(c.file);
    // Each case starts without a file, so the first one really tests a missing binding; remove
    // does not fail when there is nothing to remove.
    std::filesystem::remove(dir.path() / "corvel-delivery-binding.json");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // binding is loaded.
    if (!c.file.empty()) std::ofstream(dir.path() / "corvel-delivery-binding.json") << c.file;
    const ServiceBinding binding = deliverybinding::loadServiceBinding(dir.path());
    EXPECT_EQ(binding.complete(), c.complete);
    EXPECT_EQ(binding.server_url, c.url);
  }
}

class RetailRelayTest : public DeliveryTest {
 protected:
  Reply push(const std::string& body) { return server.as(token, {"POST", "retail-data", body}); }
  // Runs one tick of the outbox loop.
  void tick() {
    // The loop must be asleep before the clock moves; advancing earlier could pass the moment from
    // which it counts its next tick.
    ASSERT_TRUE(server.clock.waitForSleepers(1));
    server.clock.advance(seconds(5));
  }
};

TEST_F(RetailRelayTest, TheServicesAnswerDecidesBetweenPassingOnAndQueueing) {
  bind();
  struct Case {
    fakedelivery::Reply reply;
    int status;
    std::string contentType;  // of a reply passed on
  };
  // An empty contentType marks the cases that must be queued: 429 and 503. The 422 body is not
  // JSON, which shows that a refusal is passed on without being parsed.
  const std::vector<Case> cases = {
      {{200, R"({"ok":true,"stored":3})"}, 200, "application/json"},
      {{409, R"({"error":"duplicate"})"}, 409, "application/json; charset=utf-8"},
      {{422, "not json at all"}, 422, "application/json; charset=utf-8"},
      {{429, "{}"}, 202, ""},
      {{503, "{}"}, 202, ""},
  };
  int batch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // A new batch number per case gives each its own journal key, such as "retail-history:4" for
    // the 429.
    const std::string body = R"({"batch_id":)" + std::to_string(++batch) + "}";
    delivery->script(kPath, c.reply);
    Reply reply = push(body);
    EXPECT_EQ(reply.status, c.status);
    const std::string key = "retail-history:" + std::to_string(batch);
    if (c.contentType.empty()) {
      EXPECT_EQ(reply.detail(), "retail_history_queued");
      EXPECT_EQ(reply["operation_key"].asString(), key);
      EXPECT_EQ(journal(key), "retry/server_http_" + std::to_string(c.reply.status));
    } else {
      EXPECT_EQ(reply.body, c.reply.body);  // byte for byte, no line feed added
      EXPECT_EQ(reply.headers["content-type"], c.contentType);
      EXPECT_EQ(reply.headers["cache-control"], "no-store");
      // A payload answered for good leaves no trace in the journal.
      EXPECT_EQ(journal(key), "<none>");
    }
  }
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM outbox"), "2");

  const auto sent = delivery->calls(kPath);
  // Queued payloads were offered to the service first too, so there is one call per case.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].body, R"({"batch_id":1})");
  EXPECT_EQ(sent[0].refused, "");
  EXPECT_EQ(sent[0].headers.get("X-Corvel-Manager-Gateway-Client"), "kassa-1");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
}

TEST_F(RetailRelayTest, BodiesMustBeJSONObjectsOrNull) {
  bind();
  // Nothing, an array, a number, a cut-off object and two values in a row: each must be refused
  // before the service is called.
  for (const std::string body : {"", "[1]", "12", "{\"a\":", "{} {}"}) {
    Reply reply = push(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.detail(), "invalid_json") << body;
  }
  EXPECT_EQ(push("null").status, 200);
  EXPECT_EQ(server.as(token, {"GET", "retail-data"}).status, 405);
  EXPECT_EQ(server.call({"POST", "retail-data", kBatch}).status, 401);
  // The one call is the null body; the refused bodies, the GET and the request without a token
  // never got through.
  EXPECT_EQ(delivery->calls(kPath).size(), 1u);
}

TEST_F(RetailRelayTest, WithoutABindingItIsQueuedAndDeliveredOnceTheBindingAppears) {
  // A second relay over the server's directory, clock and hub: the push goes through the server,
  // and this loop finds the row in the shared outbox.
  RetailRelay loop({.dataDir = server.dir.path(), .clock = &server.clock, .hub = &server.hub()});
  loop.start();
  Reply reply = push(kBatch);
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(journal("retail-history:b-1"), "retry/corvel_delivery_not_bound");
  // The same payload again stays one row.
  EXPECT_EQ(push(kBatch).status, 202);
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM outbox"), "1");

  tick();  // still unbound: retried in 5 s
  // The loop sleeps again only after its round is over, so from here the outbox can be read
  // without racing it.
  ASSERT_TRUE(server.clock.waitForSleepers(1));
  // An attempt without a binding counts, though nothing was sent. After one attempt the pause is 5
  // s, so the row is due at the next tick.
  EXPECT_EQ(queueScalar("SELECT attempts||'/'||state FROM outbox"), "1/pending");
  bind();
  tick();
  ASSERT_TRUE(delivery->waitForCalls(kPath, 1));
  // waitForCalls shows that the request arrived, not that the row was completed; waiting for the
  // loop to sleep covers the rest of the round.
  ASSERT_TRUE(server.clock.waitForSleepers(1));
  EXPECT_EQ(delivery->calls(kPath)[0].body, kBatch);
  EXPECT_EQ(delivery->calls(kPath)[0].headers.get("X-Corvel-Manager-Gateway-Client"), "outbox");
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM outbox"), "0");
  EXPECT_EQ(journal("retail-history:b-1"), "completed/");
  loop.stop();
}

TEST_F(RetailRelayTest, StoppingTheLoopEndsASendTheServiceHolds) {
  bind();
  RetailRelay loop({.dataDir = server.dir.path(), .clock = &server.clock, .hub = &server.hub()});
  ASSERT_TRUE(loop.enqueue(kBatch, "server_unavailable"));
  // Held far longer than the test may take: only the stop can end the send.
  delivery->script(kPath, {.status = 200, .body = "{}", .delay = std::chrono::minutes(10)});
  loop.start();
  tick();
  // Stopping before the request has arrived could end an idle loop and prove nothing about a send
  // under way.
  ASSERT_TRUE(delivery->waitForCalls(kPath, 1));
  loop.stop();
  // Not delivered: the row waits for its next attempt.
  EXPECT_EQ(queueScalar("SELECT attempts||'/'||state FROM outbox"), "1/pending");
  // The interrupted send is journaled with the client's own error text, not with a server status.
  EXPECT_TRUE(journal("retail-history:b-1").ends_with(": aborted"))
      << journal("retail-history:b-1");
}

TEST_F(RetailRelayTest, FailedSendsComeBackAfterGrowingPauses) {
  bind();
  // No loop is started: deliverOnce is called by hand, so each pause can be checked to the second.
  RetailRelay relay({.dataDir = server.dir.path(), .clock = &server.clock, .hub = &server.hub()});
  ASSERT_TRUE(relay.enqueue(kBatch, "server_unavailable"));
  std::size_t sent = 0;
  // The pause after attempts 1 to 8; the last two show that it stays at 300 s.
  for (int pause : {5, 10, 20, 40, 80, 160, 300, 300}) {
    SCOPED_TRACE(pause);
    delivery->script(kPath, {503, "{}"});
    relay.deliverOnce();
    ASSERT_EQ(delivery->calls(kPath).size(), ++sent);
    // One second short of the pause the row must not be claimed. The last second, added below,
    // makes it due for the first call of the next pass.
    server.clock.advance(seconds(pause - 1));
    relay.deliverOnce();  // not due yet
    EXPECT_EQ(delivery->calls(kPath).size(), sent);
    server.clock.advance(seconds(1));
  }
  EXPECT_EQ(journal("retail-history:b-1"), "retry/server_http_503");
  // A refusal ends the row for good.
  delivery->script(kPath, {400, R"({"error":"bad batch"})"});
  // The eighth pause has just ended, so this is the ninth send, and the refusal fails the row
  // instead of rescheduling it.
  relay.deliverOnce();
  EXPECT_EQ(queueScalar("SELECT state||'/'||last_error FROM outbox"), "failed/server_http_400");
  EXPECT_EQ(journal("retail-history:b-1"), "rejected/server_http_400");
  server.clock.advance(seconds(600));
  relay.deliverOnce();
  // sent is still 8, so the total is nine calls: 600 s, twice the longest pause, brings no tenth.
  EXPECT_EQ(delivery->calls(kPath).size(), sent + 1);
}

TEST_F(RetailRelayTest, ARowCaughtMidDeliveryByAnEndIsDeliveredOnceAfterTheRestart) {
  bind();
  RetailRelay relay({.dataDir = server.dir.path(), .clock = &server.clock, .hub = &server.hub()});
  ASSERT_TRUE(relay.enqueue(kBatch, "server_unavailable"));
  // The process ends between the claim and the send: the row stays "sending" on disk.
  ASSERT_TRUE(server.store().ClaimOutbox(kRetailTopic).value());
  // Closed with the claim unfinished, so the next store finds the row as the ended process left
  // it.
  ASSERT_TRUE(server.store().Close());

  // Same directory and same clock, not advanced: the claimed row must be available again as soon
  // as the store is reopened, without waiting out a pause.
  auto reopened = managerstore::OpenManagerStore(server.dir.path().string(), server.clock);
  ASSERT_TRUE(reopened) << reopened.error().message;
  Hub restarted(std::move(*reopened), nullptr);
  RetailRelay after({.dataDir = server.dir.path(), .clock = &server.clock, .hub = &restarted});
  after.deliverOnce();
  // The second call must find nothing; a row given out twice would show as two calls to the
  // service.
  after.deliverOnce();
  ASSERT_EQ(delivery->calls(kPath).size(), 1u);
  EXPECT_EQ(delivery->calls(kPath)[0].body, kBatch);
  EXPECT_EQ(restarted.store()->QueueStatus().pending, 0);
  (void)restarted.store()->Close();
}

}  // namespace
}  // namespace scanlume::storegateway
