// Order commands: the long poll on the DataHub inbox and the results, with the manual clock
// standing in for the poll's waits.
#include <gtest/gtest.h>

#include <future>

#include "cmd/connector/storegateway/test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::GatewayServer;
using testing::Reply;

// Must equal kOrderTopic in order_routes.cpp, which is local to that file; under another topic the
// polls would never claim what enqueue() adds.
constexpr std::string_view kTopic = "onec_order_command_v1";
// An order id beyond 2^53, which a double would not keep.
const std::string kPayload = R"({"order_id":12345678901234567891,"sum":12.50,"kind":"create"})";

// Calls go out as "kassa-1" unless a token is given. Tests about who holds a claim pair a second
// client and pass its token.
class OrderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { token_ = server_.pairClient("kassa-1"); }

  // A failed assertion here returns from this helper only; the test that called it runs on.
  void enqueue(const std::string& id, const std::string& payload = kPayload) {
    auto entered = server_.store().EnsureInbox(id, kTopic, "op-" + id, payload);
    ASSERT_TRUE(entered) << entered.error().message;
  }
  Reply next(const std::string& query = "", const std::string& token = "") {
    return server_.as(token.empty() ? token_ : token, {"GET", "orders/next" + query});
  }
  // The query and token are copied because the call runs on another thread after the arguments are
  // gone. The future's destructor waits for that thread, so a test has to let the poll end, by a
  // command, the clock or a closed connection.
  std::future<Reply> nextLater(const std::string& query, const std::string& token = "") {
    return std::async(std::launch::async, [=, this] { return next(query, token); });
  }
  Reply result(const std::string& body, const std::string& token = "") {
    return server_.as(token.empty() ? token_ : token, {"POST", "orders/result", body});
  }

  GatewayServer server_;
  std::string token_;
};

TEST_F(OrderRoutesTest, WithoutAWaitAnEmptyInboxAnswers204AtOnce) {
  // "-5" and "abc" both count as a wait of 0, which answers before the first sleep, so the manual
  // clock need not move.
  for (const char* query : {"", "?wait_seconds=0", "?wait_seconds=-5", "?wait_seconds=abc"}) {
    Reply reply = next(query);
    EXPECT_EQ(reply.status, 204) << query;
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(OrderRoutesTest, AWaitEndsAfterTwentySecondsAtMost) {
  auto reply = nextLater("?wait_seconds=60");
  // Once the poll sleeps, its deadline is already set. Moving the clock earlier would push the
  // deadline back by the same amount and leave the poll waiting.
  ASSERT_TRUE(server_.clock.waitForSleepers(1));
  // Just past 20 s the poll gives up, though 60 were asked for.
  server_.clock.advance(std::chrono::seconds(20) + std::chrono::milliseconds(1));
  ASSERT_EQ(reply.wait_for(testsupport::kPatience), std::future_status::ready);
  EXPECT_EQ(reply.get().status, 204);
}

TEST_F(OrderRoutesTest, ACommandThatArrivesDuringTheWaitIsHandedOutWhole) {
  auto reply = nextLater("?wait_seconds=20");
  ASSERT_TRUE(server_.clock.waitForSleepers(1));
  enqueue("cmd-1");
  // One poll step, just enough to wake the poll for its second try at a claim.
  server_.clock.advance(std::chrono::milliseconds(250));
  Reply got = reply.get();
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares positions in the raw text, because parsing could hide a change in the numbers: all 20
  // digits of the id and the trailing zero of 12.50 must survive. If the exact text is missing,
  // find() gives npos, which differs from the place of the key.
  EXPECT_EQ(got.body.find(R"("payload":{"order_id":12345678901234567891,"sum":12.50,)"),
            got.body.find("\"payload\""))
      << got.body;
  EXPECT_EQ(got.at({"command", "id"}), json::Value("cmd-1"));
  EXPECT_EQ(got.at({"command", "operation_key"}), json::Value("op-cmd-1"));
  EXPECT_EQ(got.at({"command", "attempt"}), json::Value(1));
  // The lease is 300 seconds from the claim, and the clock has not moved since, so the end can be
  // worked out from its present time.
  const auto leaseEnd = std::chrono::duration_cast<std::chrono::seconds>(
                            server_.clock.now().time_since_epoch() + std::chrono::seconds(300))
                            .count();
  EXPECT_EQ(got.at({"command", "lease_expires_at"}), json::Value(leaseEnd));
}

TEST_F(OrderRoutesTest, APollWhoseClientLeftEndsAndClaimsNothing) {
  Call poll{"GET", "orders/next?wait_seconds=20"};
  poll.headers.push_back("X-Corvel-Store-Gateway-Token: " + token_);
  auto left = server_.send(poll);
  ASSERT_TRUE(server_.clock.waitForSleepers(1));
  // Dropping the connection requests a stop on the poll's clientGone() token, which cuts its sleep
  // short without the clock moving.
  left.reset();
  // The abandoned poll ends on its own, with no time passing.
  const bool ended = testsupport::eventually([&] { return server_.clock.sleepers() == 0; });
  if (!ended) server_.clock.advance(std::chrono::seconds(21));  // lets it go for the server's stop
  ASSERT_TRUE(ended);

  auto waiting = nextLater("?wait_seconds=20", server_.pairClient("kassa-2"));
  ASSERT_TRUE(server_.clock.waitForSleepers(1));
  enqueue("cmd-1");
  server_.clock.advance(std::chrono::milliseconds(250));
  Reply got = waiting.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.at({"command", "id"}), json::Value("cmd-1"));
  // A first attempt shows that the abandoned poll took nothing; a claim by it would have kept the
  // command from this client until the lease ran out.
  EXPECT_EQ(got.at({"command", "attempt"}), json::Value(1));
}

TEST_F(OrderRoutesTest, ResultsCompleteTheClaimOnce) {
  enqueue("cmd-1");
  ASSERT_EQ(next().status, 200);
  // The padded id and error are trimmed, and the keys are deliberately out of order: the stored
  // text below has them sorted at both levels, with the long number intact.
  const std::string done =
      R"({"command_id":" cmd-1 ","ok":true,"result":{"z":1,"a":{"y":12345678901234567891,"b":[2]}},"error":" "})";
  Reply first = result(done);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json, json::Value::object({{"command_id", "cmd-1"}, {"ok", true}}));
  auto row = server_.store().InboxByID("cmd-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "done");
  EXPECT_EQ((*row)->result,
            R"({"error":"","ok":true,"result":{"a":{"b":[2],"y":12345678901234567891},"z":1}})");

  // The same post again encodes to the same bytes, so it is accepted as a repeat and not refused
  // as a conflict.
  EXPECT_EQ(result(done).status, 200);
  // The first two cases get as far as the inbox: a different result for a finished command is a
  // conflict, an unqueued id is not found. The last two are stopped with 400 before the inbox is
  // asked.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"another result", R"({"command_id":"cmd-1","ok":false})", 409, "inbox_result_conflict"},
      {"unknown command", R"({"command_id":"cmd-9","ok":true})", 404, "inbox_not_found"},
      {"no command id", R"({"command_id":"  ","ok":true})", 400, "command_id_required"},
      {"result a list", R"({"command_id":"cmd-1","result":[1]})", 400,
       "json: field result: expected object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = result(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.detail(), c.detail);
  }
}

TEST_F(OrderRoutesTest, AnUnansweredClaimGoesToTheNextPollerAfterItsLease) {
  const std::string other = server_.pairClient("kassa-2");
  enqueue("cmd-1");
  EXPECT_EQ(next().at({"command", "attempt"}), json::Value(1));
  EXPECT_EQ(next("", other).status, 204);
  // Exactly the length of the lease: at 300 seconds the claim has already lapsed and the command
  // can be taken again.
  server_.clock.advance(std::chrono::seconds(300));
  Reply again = next("", other);
  EXPECT_EQ(again.at({"command", "attempt"}), json::Value(2));
  // The first client no longer holds the claim, so its late result is refused and the new holder
  // can still complete the command.
  Reply late = result(R"({"command_id":"cmd-1","ok":true})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.detail(), "inbox_claim_owner_mismatch");
  EXPECT_EQ(result(R"({"command_id":"cmd-1","ok":true})", other).status, 200);
}

TEST_F(OrderRoutesTest, PayloadsThatAreNoObjectCompleteTheCommandAsFailed) {
  // Valid JSON, but a list. The poll that claims it also completes it as failed, so it is not
  // handed out again once a lease ends.
  enqueue("list", "[1,2]");
  Reply invalid = next();
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(invalid.detail(), "invalid_command_payload");
  auto row = server_.store().InboxByID("list");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "done");
  EXPECT_EQ((*row)->result, R"({"ok":false,"error":"invalid_command_payload"})");

  enqueue("null", "null");
  Reply null = next();
  EXPECT_EQ(null.status, 200);
  EXPECT_EQ(null.at({"command", "payload"}), json::Value());
  // Looks for the key itself, so that a payload written as null is told apart from one left out.
  EXPECT_TRUE(null.json.find("command")->find("payload"));
}

TEST_F(OrderRoutesTest, WaitingPollersLeaveOtherRequestsAnswered) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(server_.pairClient("poller-" + std::to_string(i)));
  std::vector<std::future<Reply>> polls;
  for (const std::string& token : tokens) polls.push_back(nextLater("?wait_seconds=20", token));
  // All 20 polls must be asleep before the other requests go out, or those would not show that
  // waiting polls leave room for them.
  ASSERT_TRUE(server_.clock.waitForSleepers(20));
  // Every poller is waiting; health, status and a command still get through.
  EXPECT_EQ(server_.call({"GET", "health"}).status, 200);
  EXPECT_EQ(server_.as(token_, {"GET", "status"}).status, 200);
  enqueue("cmd-1");
  server_.clock.advance(std::chrono::milliseconds(250));
  int handedOut = 0;
  for (auto& poll : polls) {
    while (poll.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      // The clock moves only while some poll sleeps on it. One poll gets the command; the others
      // need it past their 20 second deadline: 0.25 s plus 20 steps of 1 s is 20.25 s.
      if (server_.clock.waitForSleepers(1, std::chrono::milliseconds(5))) {
        server_.clock.advance(std::chrono::seconds(1));
      }
    }
    // Adds 1 for a 200 and 0 for a 204. The clock moves far less than the 300 second lease, so the
    // command cannot come round a second time.
    handedOut += poll.get().status == 200;
  }
  EXPECT_EQ(handedOut, 1);
}

}  // namespace
}  // namespace scanlume::storegateway
