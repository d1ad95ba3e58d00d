// Callers on the store's LAN and on a public address, which only a network namespace of the
// test's own can give: both sit on its loopback interface beside 127.0.0.1.
#include <gtest/gtest.h>

#include "cmd/connector/storegateway/test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/namespace_test_support.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::GatewayServer;
using testing::Reply;

// Calls are made from these addresses, so both must match the ones that kSetup adds to the
// interface.
constexpr const char* kLAN = "192.168.1.20";
constexpr const char* kPublic = "203.0.113.5";
// The steps are chained with &&, so a failing one stops those after it. Each /32 adds that single
// address and no wider network.
const std::string kSetup =
    "ip link set lo up && ip addr add 192.168.1.20/32 dev lo && ip addr add 203.0.113.5/32 dev lo";

TEST(GatewayCallersTest, OnlyLoopbackAndLANCallersAreAdmitted) {
  httpserver::testing::inNetworkNamespace(kSetup, [] {
    GatewayServer server({.address = "0.0.0.0:0"});
    const std::string token = server.pairClient("kassa-1");
    const std::string image = "\xff\xd8\xff\xe0 jpeg";
    // Stored before the table runs, so that the public caller's 403 for this digest is about the
    // address and not about a missing image.
    ASSERT_EQ(server.as(token, {"POST", "images", image}).status, 200);
    const std::string digest = crypto::sha256Hex(image);

    // The rows also pin the order of the checks. A wrong method (405) and a malformed digest (400)
    // are answered before the caller's address is judged, and the address before the token: a
    // public caller gets 403 even with a valid one. From the LAN, an image needs only its digest,
    // while the status needs a token.
    struct Case {
      const char* source;
      const char* method;
      std::string path;
      bool withToken;
      int status;
      const char* detail;
    } cases[] = {
        {kPublic, "POST", "health", false, 405, "method_not_allowed"},
        {kPublic, "GET", "health", false, 403, "private_lan_only"},
        {kPublic, "GET", "status", true, 403, "private_lan_only"},
        {kPublic, "POST", "pair", false, 403, "private_lan_only"},
        {kPublic, "GET", "orders/next", true, 403, "private_lan_only"},
        {kPublic, "GET", "images/" + digest, false, 403, "private_lan_only"},
        {kPublic, "GET", "images/zz", false, 400, "sha256_required"},
        {kLAN, "GET", "health", false, 200, ""},
        {kLAN, "GET", "status", false, 401, "gateway_token_required"},
        {kLAN, "GET", "status", true, 200, ""},
        {kLAN, "GET", "images/" + digest, false, 200, ""},
        {"127.0.0.1", "GET", "status", false, 401, "gateway_token_required"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.source);
      Call call{c.method, c.path, c.method == std::string("POST") ? "{}" : ""};
      call.source = c.source;
      if (c.withToken) call.headers.push_back("Authorization: Bearer " + token);
      Reply reply = server.call(call);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status != 200) {
        EXPECT_EQ(reply.detail(), c.detail);
      }
    }

    // A LAN client pairs and pushes like a local one.
    Call pair{
        "POST", "pair",
        json::write(json::Value::object(
            {{"code", server.openPairingWindow()}, {"provider", "1c"}, {"client_id", "lan-1"}}))};
    // Pairing is the one call here that has to succeed without a token from an address other than
    // loopback.
    pair.source = kLAN;
    EXPECT_EQ(server.call(pair).status, 200);
  });
}

}  // namespace
}  // namespace scanlume::storegateway
