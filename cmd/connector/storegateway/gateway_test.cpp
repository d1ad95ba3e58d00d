// The route table, admission, the read-only routes and pairing, from loopback callers.
#include <gtest/gtest.h>

#include "cmd/connector/storegateway/test_support.h"
#include "internal/version/version.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::GatewayServer;
using testing::Reply;

// Sixty-four hex digits pass the digest check that turns away the 64 'g' characters below. No
// image is ever stored under it here, so a read of it reaches the cache lookup and misses.
const std::string kDigest(64, 'a');

// Calls carry no token, so each status shows which check comes first. POST status answers 405 and
// GET status 401: the method is tested before the token. Under images/ the digest comes before
// both, so DELETE images/abc is 400 while DELETE with a well-formed digest is 405. A GET with a
// good digest ends in 404 rather than 401, because image reads need no token.
TEST(GatewayRoutesTest, TableMatchesPathsAndTestsTheMethodFirst) {
  GatewayServer server;
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* detail;
  } cases[] = {
      {"GET", "health", 200, ""},
      {"POST", "health", 405, "method_not_allowed"},
      {"GET", "health/", 404, "store_gateway_route_not_found"},
      {"GET", "nothing-here", 404, "store_gateway_route_not_found"},
      {"GET", "pair", 405, "method_not_allowed"},
      {"POST", "status", 405, "method_not_allowed"},
      {"GET", "status", 401, "gateway_token_required"},
      {"GET", "source-profile", 401, "gateway_token_required"},
      {"GET", "catalog/snapshot/start", 405, "method_not_allowed"},
      {"PUT", "catalog/delta", 405, "method_not_allowed"},
      {"POST", "catalog/snapshot/page", 401, "gateway_token_required"},
      {"DELETE", "orders/next", 405, "method_not_allowed"},
      {"POST", "orders/next", 401, "gateway_token_required"},
      {"GET", "orders/result", 405, "method_not_allowed"},
      {"GET", "images", 405, "method_not_allowed"},
      {"POST", "images", 401, "gateway_token_required"},
      {"GET", "images/", 400, "sha256_required"},
      {"DELETE", "images/abc", 400, "sha256_required"},
      {"GET", "images/" + std::string(64, 'g'), 400, "sha256_invalid"},
      {"DELETE", "images/" + kDigest, 405, "method_not_allowed"},
      {"PUT", "images/" + kDigest, 401, "gateway_token_required"},
      {"GET", "images/" + kDigest, 404, "image_not_cached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply reply = server.call({c.method, c.path});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Only refusals have the two-field error body and the headers checked below; the health reply
    // carries fields of its own.
    if (c.status == 200) continue;
    // Compares the whole object, so a field added to the error body fails every refused case.
    EXPECT_EQ(reply.json, json::Value::object({{"detail", c.detail}, {"ok", false}}));
    EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
  }
}

// A token in the gateway header settles the matter even when it is wrong: the valid bearer token
// beside it is not tried, and the answer is gateway_token_invalid. A Basic authorization counts as
// no token at all, hence gateway_token_required. Spaces around the token, a leading bearer word in
// the gateway header and the case of that word make no difference.
TEST(GatewayRoutesTest, TokenFromTheGatewayHeaderWinsOverTheBearerToken) {
  GatewayServer server;
  const std::string token = server.pairClient("kassa-1");
  ASSERT_EQ(token.size(), 43u);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    const char* detail;
  } cases[] = {
      {"gateway header", {"X-Corvel-Store-Gateway-Token: " + token}, 200, ""},
      {"gateway header with the bearer word",
       {"x-corvel-store-gateway-token:  Bearer " + token + " "},
       200,
       ""},
      {"bearer token", {"Authorization: bearer  " + token}, 200, ""},
      {"wrong header beside a valid bearer",
       {"Authorization: Bearer " + token, "X-Corvel-Store-Gateway-Token: wrong"},
       401,
       "gateway_token_invalid"},
      {"basic authorization", {"Authorization: Basic " + token}, 401, "gateway_token_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{"GET", "status"};
    call.headers = c.headers;
    Reply reply = server.call(call);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.detail(), c.detail);
    }
  }
}

TEST(GatewayRoutesTest, HealthAsksForPairingUntilAClientIsPairedAndNotRevoked) {
  GatewayServer server;
  // Checks the fixed fields on every call and hands back only the one that changes. These are
  // EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a value.
  auto pairingRequired = [&] {
    Reply reply = server.call({"GET", "health"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply["ok"], json::Value(true));
    EXPECT_EQ(reply["protocol"], json::Value("corvel-manager-store-gateway-v1"));
    EXPECT_EQ(reply["manager_version"], json::Value(kVersion));
    EXPECT_EQ(reply["catalog_path"],
              json::Value((server.dir.path() / "DataHub/catalog.db").string()));
    return reply["pairing_required"];
  };
  EXPECT_EQ(pairingRequired(), json::Value(true));
  const std::string token = server.pairClient("kassa-1");
  EXPECT_EQ(pairingRequired(), json::Value(false));
  ASSERT_TRUE(server.store().RevokeClient("kassa-1"));
  EXPECT_EQ(pairingRequired(), json::Value(true));
  // A revoked client's token is still recognised, so the refusal names the revocation instead of
  // gateway_token_invalid.
  EXPECT_EQ(server.as(token, {"GET", "status"}).detail(), "gateway_client_revoked");
}

// No call here sends a token, yet the answer is 503 and not 401: the missing store is noticed
// before the token is asked for. Pairing likewise reports it before it finds the empty object
// incomplete.
TEST(GatewayRoutesTest, WithoutTheDataHubTokenRoutesAnswer503AndHealthStillAnswers) {
  GatewayServer server({.withoutHub = true});
  for (const char* path : {"status", "source-profile", "catalog/snapshot/start", "catalog/delta",
                           "orders/next", "images"}) {
    SCOPED_TRACE(path);
    // Each route is called with the method it accepts, so that a 405 cannot take the place of the
    // expected 503.
    const bool get =
        std::string_view(path) == "status" || std::string_view(path) == "source-profile";
    Reply reply = server.call({get ? "GET" : "POST", path, "{}"});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.detail(), "manager_data_hub_unavailable");
  }
  EXPECT_EQ(server.call({"POST", "pair", "{}"}).detail(), "manager_data_hub_unavailable");
  Reply health = server.call({"GET", "health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health["pairing_required"], json::Value(true));
}

TEST(GatewayRoutesTest, StatusAndSourceProfileShowTheClientAndTheDataHub) {
  GatewayServer server;
  const std::string token = server.pairClient("kassa-1");

  Reply status = server.as(token, {"GET", "status"});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.at({"client", "client_id"}), json::Value("kassa-1"));
  EXPECT_EQ(status.at({"client", "provider"}), json::Value("onec"));
  // Pairing alone puts no products in the catalog, so it is not ready although the source already
  // shows as online.
  EXPECT_EQ(status.at({"catalog", "ready"}), json::Value(false));
  EXPECT_EQ(status.at({"hub", "source", "status"}), json::Value("online"));
  EXPECT_EQ(status.at({"hub", "source", "adapter"}), json::Value("store_gateway"));

  Reply profile = server.as(token, {"GET", "source-profile"});
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile["schema_version"], json::Value(3));
  EXPECT_EQ(profile["fields"], json::Value::array());
  EXPECT_EQ(profile.at({"source", "configuration"}), json::Value("retail23"));
  // Only the number of product fields is fixed here, while the variant fields below are compared
  // by name and order.
  EXPECT_EQ(profile.at({"canonical", "product"}).asArray().size(), 14u);
  EXPECT_EQ(profile.at({"canonical", "variant"}),
            json::Value::array({"characteristic_id", "characteristic", "unit", "barcodes",
                                "packages", "prices", "stocks", "attributes"}));
}

// The provider is sent in a different spelling from the "onec" that the pairing reply gives back.
json::Value pairBody(const std::string& code, const std::string& clientId = "kassa-1") {
  return json::Value::object(
      {{"code", code}, {"provider", "1С"}, {"configuration", "retail23"}, {"client_id", clientId}});
}

TEST(GatewayPairingTest, ACodeWorksOnceAndRepairingReplacesTheToken) {
  GatewayServer server;
  const std::string code = server.openPairingWindow();
  // The spaces around the code are dropped before it is compared, so this pairing succeeds.
  Reply first = server.call({"POST", "pair", json::write(pairBody(" " + code + " "))});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first["protocol"], json::Value("corvel-manager-store-gateway-v1"));
  EXPECT_EQ(first.at({"client", "provider"}), json::Value("onec"));
  EXPECT_EQ(first.at({"client", "revoked"}), json::Value(false));
  const std::string token = first["token"].asString();

  // A different client id shows that the code itself is spent, not merely tied to the first
  // client.
  Reply again = server.call({"POST", "pair", json::write(pairBody(code, "kassa-2"))});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.detail(), "pairing_code_invalid_or_expired");

  // Pairing the same client id again leaves one working token: the old one is now unknown, so it
  // answers gateway_token_invalid and not gateway_client_revoked.
  const std::string second = server.pairClient("kassa-1");
  EXPECT_NE(second, token);
  EXPECT_EQ(server.as(token, {"GET", "status"}).detail(), "gateway_token_invalid");
  EXPECT_EQ(server.as(second, {"GET", "status"}).status, 200);
}

TEST(GatewayPairingTest, WrongCodesBlockTheAddressUntilTheBlockHasPassed) {
  GatewayServer server;
  const std::string code = server.openPairingWindow();
  // The window's code is not fixed by the test, so the wrong one is picked to differ from it
  // whatever it is.
  const std::string wrong = code == "123456" ? "654321" : "123456";
  auto pair = [&](const json::Value& body, const char* source = "127.0.0.1") {
    Call call{"POST", "pair", json::write(body)};
    call.source = source;
    return server.call(call);
  };

  // Bodies that do not decode are not counted; one without a client id is.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pair(json::Value("[")).detail(), "invalid_json");
  // Like the string sent above, an array is well-formed JSON but not an object. That makes eleven
  // such bodies, which would already have blocked the address at eight if they counted.
  EXPECT_EQ(pair(json::Value::array()).detail(), "invalid_json");
  // The code is right, but the missing client id makes this the first counted failure; the six
  // wrong codes below bring the count to seven.
  EXPECT_EQ(pair(json::Value::object({{"code", code}, {"provider", "1c"}})).detail(),
            "pairing_request_incomplete");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(pair(pairBody(wrong)).detail(), "pairing_code_invalid_or_expired");
  }
  // The eighth failure still answers 403; from then on even the right code answers 429.
  server.clock.advance(std::chrono::seconds(100));
  // At 100 s the first seven failures are still inside the 300 s window, so 1 + 6 + 1 makes eight.
  Reply eighth = pair(pairBody(wrong));
  EXPECT_EQ(eighth.status, 403);
  Reply blocked = pair(pairBody(code));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.detail(), "pairing_temporarily_blocked");
  // The block began with the eighth failure and the clock has not moved since, so the full 600 s
  // remain.
  EXPECT_EQ(blocked.headers["retry-after"], "600");
  // Another address is counted apart.
  EXPECT_EQ(pair(pairBody(wrong), "127.0.0.2").status, 403);

  // The block runs from 100 s to 700 s. This step reaches 699 s, leaving one second; the next ends
  // it.
  server.clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(pair(pairBody(code)).headers["retry-after"], "1");
  server.clock.advance(std::chrono::seconds(1));
  // The window of ten minutes has passed meanwhile: the manager opens a new one.
  EXPECT_EQ(pair(pairBody(code)).detail(), "pairing_code_invalid_or_expired");
  EXPECT_EQ(pair(pairBody(server.openPairingWindow())).status, 200);
}

TEST(GatewayPairingTest, WrongCodesFromManyAddressesCloseTheWindow) {
  GatewayServer server;
  const std::string code = server.openPairingWindow();
  const std::string wrong = code == "123456" ? "654321" : "123456";
  auto pairFrom = [&](int address, const std::string& attempt) {
    Call call{"POST", "pair", json::write(pairBody(attempt))};
    call.source = "127.0.0." + std::to_string(address);
    return server.call(call);
  };

  // Two failures from each of ten addresses: no address comes near its own limit, and each
  // answers 403 (nineteen leave the window open); the twentieth closes it.
  for (int address = 2; address < 12; ++address) {
    // Ten addresses with two failures each make exactly twenty, and the one that closes the window
    // still answers 403 itself.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pairFrom(address, wrong).status, 403);
  }
  // From then on the window takes no code, the right one from a fresh address included.
  Reply closed = pairFrom(20, code);
  // Address 20 has no failures of its own, so this 429 can only come from the window's count; its
  // block of 30 minutes gives the 1800 s below.
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.detail(), "pairing_temporarily_blocked");
  EXPECT_EQ(closed.headers["retry-after"], "1800");

  // The manager opens a new window: its code is taken at once.
  server.clock.advance(std::chrono::seconds(1));
  // The old window's block has 1799 s left, so success here shows that failures are held against
  // one window and not against the gateway.
  EXPECT_EQ(pairFrom(20, server.openPairingWindow()).status, 200);
}

// Seven is one short of the limit of eight. The second seven follow at the same clock time and
// pass only if the pairing cleared the first; the third seven pass because 301 s puts the second
// outside the 300 s window.
TEST(GatewayPairingTest, ASuccessForgetsTheFailuresAndSpacedFailuresNeverBlock) {
  GatewayServer server;
  const std::string wrong = "000000";
  auto failures = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(server.call({"POST", "pair", json::write(pairBody(wrong))}).status, 403);
    }
  };
  failures(7);
  EXPECT_FALSE(server.pairClient("kassa-1").empty());
  failures(7);
  server.clock.advance(std::chrono::seconds(301));
  failures(7);
  EXPECT_FALSE(server.pairClient("kassa-2").empty());
}

}  // namespace
}  // namespace scanlume::storegateway
