// The loyalty proxy: which sub-paths go through, what reaches the service, what the 1C side
// gets back, and the journal of the calls that move money.
#include "cmd/connector/storegateway/loyalty_proxy.h"

#include <gtest/gtest.h>

#include "cmd/connector/storegateway/delivery_test_support.h"
#include "testing/support/ports.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::DeliveryTest;
using testing::Reply;

// The operation_id becomes part of the journal key: the row for this body is looked up below as
// "prepare:op-1".
const std::string kPrepare = R"({"operation_id":"op-1","sum":"12.50"})";

TEST(LoyaltyPath, OnlyTheListedOperationsAndLookupsPass) {
  const std::string base(kLoyaltyRoute);
  struct Case {
    std::string sub;        // below the route, as sent
    // value_or("") turns a refusal into the empty string, which no forwarded sub-path in the table
    // equals.
    std::string forwarded;  // "" when refused
  };
  // The query is cut off and slashes at both ends are trimmed before matching, so
  // "//refund/cancel//?x=1" becomes "refund/cancel" and passes. "receipts/" trims to a bare
  // "receipts", which names nothing to look up and is refused. An empty segment inside the path is
  // not trimmed away: "receipts/a//b" fails. Matching is case-sensitive, hence the refused
  // "Prepare".
  for (const Case& c : std::vector<Case>{
           {"prepare", "prepare"},
           {"prepare/", "prepare"},
           {"//refund/cancel//?x=1", "refund/cancel"},
           {"offline/snapshot", "offline/snapshot"},
           {"receipts/abc/items?x=1", "receipts/abc/items"},
           {"operations/o-1", "operations/o-1"},
           {"Prepare", ""},
           {"receipts/", ""},
           {"receipts", ""},
           {"refund/other", ""},
           {"", ""},
           {"receipts/../retail-data", ""},
           {"receipts/./a", ""},
           {"receipts/a//b", ""},
           {"receipts/%2e%2e/%2e%2e/retail-data", ""},
           {"receipts/a%2Fb", ""},
           {"operations/a\\..\\b", ""},
           {"operations/a\tb", ""},
       }) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(loyaltyPath(base + c.sub).value_or(""), c.forwarded);
  }
}

class LoyaltyProxyTest : public DeliveryTest {
 protected:
  // The sub-path is appended as it stands, so a test can send trailing slashes, escapes and a
  // query in `sub`.
  Reply loyalty(std::string method, std::string sub, std::string body = {}) {
    return server.as(token, {std::move(method), "loyalty/" + std::move(sub), std::move(body)});
  }
  std::string journalOf(const std::string& key) {
    return queueScalar(
        "SELECT state||'|'||kind||'|'||response_json||'|'||last_error FROM "
        "operation_recovery WHERE operation_key='" +
        key + "'");
  }
  // The path under which the fake service records a call and looks up a scripted reply, as opposed
  // to the gateway path that loyalty() posts to.
  std::string service(std::string_view sub) {
    return std::string(fakedelivery::kLoyaltyPrefix) + std::string(sub);
  }
};

TEST_F(LoyaltyProxyTest, CallsGoThroughWithTheInstallationsCredentials) {
  bind();
  // The slash before the query is dropped on the way, so the call is recorded under "prepare",
  // while the query must arrive with its "%20" still escaped. The padding around the idempotency
  // key is there to be trimmed.
  Call call("POST", "loyalty/prepare/?receipt=5&x=a%20b", kPrepare);
  call.headers = {"Idempotency-Key:  idem-9 ", "Content-Type: application/json; charset=utf-8"};
  Reply reply = server.as(token, call);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply["operation"].asString(), "prepare");
  EXPECT_EQ(reply.headers["cache-control"], "no-store");

  auto calls = delivery->calls(service("prepare"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refused, "");
  EXPECT_EQ(calls[0].rawQuery, "receipt=5&x=a%20b");
  EXPECT_EQ(calls[0].body, kPrepare);
  EXPECT_EQ(calls[0].headers.get("Idempotency-Key"), "idem-9");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json; charset=utf-8");
  // The caller sent only the two headers above; the gateway adds this one from the client the
  // token belongs to.
  EXPECT_EQ(calls[0].headers.get("X-Corvel-Manager-Gateway-Client"), "kassa-1");
  // The stored answer is compared with the bytes the caller received, and the empty last part
  // means that no error was noted.
  EXPECT_EQ(journalOf("prepare:op-1"), "completed|prepare|" + reply.body + "|");

  // A GET carries no content type of its own; a POST without one is sent as JSON.
  ASSERT_EQ(loyalty("GET", "receipts/r-1/items").status, 200);
  ASSERT_EQ(loyalty("POST", "identify", "{}").status, 200);
  EXPECT_FALSE(delivery->calls(service("receipts/r-1/items"))[0].headers.has("Content-Type"));
  EXPECT_EQ(delivery->calls(service("identify"))[0].headers.get("Content-Type"),
            "application/json");
}

TEST_F(LoyaltyProxyTest, OnlyMutatingPostsAreJournaledAndRefusalsPassThrough) {
  bind();
  struct Case {
    std::string method;
    std::string sub;
    fakedelivery::Reply reply;
    std::string journal;  // of the body's operation key, "<none>" for none
  };
  // The path alone does not decide: a GET of "prepare" leaves no row although a POST of it would.
  // A 503 from the service is still an answer, so the outcome is known and the row says
  // "rejected", not "unknown".
  const std::vector<Case> cases = {
      {"GET", "prepare", {}, "<none>"},
      {"POST", "quote", {}, "<none>"},
      {"POST", "commit", {422, R"({"error":"limit"})"}, "rejected|commit|{\"error\":\"limit\"}|"},
      {"POST", "refund/cancel", {503, "busy"}, "rejected|refund/cancel|busy|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.sub);
    delivery->script(service(c.sub), c.reply);
    // The sub-path doubles as the operation id, which gives each case a key of its own: "commit"
    // is journaled under "commit:commit".
    const std::string body = R"({"operation_id":")" + c.sub + R"("})";
    Reply reply = loyalty(c.method, c.sub, c.method == "POST" ? body : "");
    EXPECT_EQ(reply.status, c.reply.status);
    EXPECT_EQ(reply.body, c.reply.body);
    // Holds for the plain text "busy" as well: the body is handed back unchanged, yet labelled as
    // JSON.
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(journalOf(c.sub + ":" + c.sub), c.journal);
  }
}

TEST_F(LoyaltyProxyTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string method;
    std::string sub;
    std::string body;
    bool bound;
    int status;
    std::string detail;
  };
  // The path is judged before the method: PUT on the forwarded "prepare" gives 405, but on the
  // bare "receipts" 404. The last body is 2 * 1,048,576 + 1 = 2,097,153 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"POST", "prepare", kPrepare, false, 503, "corvel_delivery_not_bound"},
      {"PUT", "prepare", "", true, 405, "method_not_allowed"},
      {"PUT", "receipts", "", true, 404, "loyalty_gateway_path_not_allowed"},
      // Escapes that the path's decoding would turn into a separator the service splits at.
      {"GET", "receipts/r-1%2F..%5C..%5Cretail-data", "", true, 404,
       "loyalty_gateway_path_not_allowed"},
      {"POST", "refund", std::string((2u << 20) + 1, 'x'), true, 413, "request_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.sub);
    // A binding lasts for the rest of the test, so the unbound case has to come first in the
    // table.
    if (c.bound) bind();
    Reply reply = loyalty(c.method, c.sub, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.detail(), c.detail);
  }
  EXPECT_TRUE(delivery->calls().empty());
  // The unbound "prepare" is a journaled operation, yet it leaves no row either: a refusal must
  // not look like an interrupted call that needs settling.
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM operation_recovery"), "0");
  // A body of exactly 2 MiB goes through whole.
  ASSERT_EQ(loyalty("POST", "refund", std::string(2u << 20, 'x')).status, 200);
  EXPECT_EQ(delivery->calls()[0].body.size(), 2u << 20);
}

TEST_F(LoyaltyProxyTest, NoAnswerLeavesAMutatingCallsOutcomeUnknown) {
  // A port that nobody listens on.
  bind("http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
  struct Case {
    std::string sub;
    std::string outcome;
    std::string journal;
  };
  // Both calls fail alike, but only "prepare" is journaled. Its caller is told "unknown" and must
  // not take the operation as undone, while "identify" can be reported as plainly not sent.
  for (const Case& c :
       std::vector<Case>{{"prepare", "unknown", "unknown"}, {"identify", "not_sent", "<none>"}}) {
    SCOPED_TRACE(c.sub);
    // With no operation_id in the body, the request_id takes its place in the key, so the row is
    // found under "prepare:q".
    Reply reply = loyalty("POST", c.sub, R"({"request_id":"q"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.detail(), "server_unavailable");
    EXPECT_EQ(reply["outcome"].asString(), c.outcome);
    const std::string state =
        queueScalar("SELECT state FROM operation_recovery WHERE operation_key='" + c.sub + ":q'");
    EXPECT_EQ(state, c.journal);
  }
}

}  // namespace
}  // namespace scanlume::storegateway
