#include "cmd/manager-core/front/guard.h"

#include <gtest/gtest.h>

#include "cmd/manager-core/front/test_support.h"

namespace scanlume::managercore {
namespace {

using testing::Call;
using testing::kToken;

struct GuardCase {
  std::string name;
  std::string host = "127.0.0.1:9098";
  std::vector<std::string> headers{};
  bool withToken = true;
  int status = 404;  // passed the guard: the router's plain 404 for an unknown /api/ path
  std::string code{};
};

std::string tokenHeader(std::string_view value) {
  return std::string(kSessionTokenHeader) + ": " + std::string(value);
}

class GuardTest : public testing::CoreTest {};

TEST_F(GuardTest, EachRefusalAndItsOrder) {
  const std::string token(kToken);
  const std::vector<GuardCase> cases = {
      {.name = "loopback name with port"},
      {.name = "localhost", .host = "localhost:9098"},
      {.name = "localhost in capitals", .host = "LOCALHOST"},
      {.name = "IPv6 loopback", .host = "[::1]:9098"},
      {.name = "other loopback address without port", .host = "127.5.6.7"},
      {.name = "LAN address even with the token",
       .host = "192.168.1.10:9098",
       .status = 403,
       .code = "local_host_required"},
      {.name = "a name", .host = "example.com:9098", .status = 403, .code = "local_host_required"},
      {.name = "empty host", .host = "", .status = 403, .code = "local_host_required"},
      {.name = "same origin in any case", .headers = {"Sec-Fetch-Site: Same-Origin"}},
      {.name = "fetch site none", .headers = {"Sec-Fetch-Site: none"}},
      {.name = "same site",
       .headers = {"Sec-Fetch-Site: same-site"},
       .status = 403,
       .code = "cross_site_request_forbidden"},
      {.name = "cross site",
       .headers = {"Sec-Fetch-Site: cross-site"},
       .status = 403,
       .code = "cross_site_request_forbidden"},
      {.name = "origin of the core", .headers = {"Origin: http://localhost:9098"}},
      {.name = "origin null",
       .headers = {"Origin: null"},
       .status = 403,
       .code = "origin_forbidden"},
      {.name = "origin of the desktop manager",
       .headers = {"Origin: http://127.0.0.1:8097"},
       .status = 403,
       .code = "origin_forbidden"},
      {.name = "https origin on its default port",
       .headers = {"Origin: https://127.0.0.1"},
       .status = 403,
       .code = "origin_forbidden"},
      {.name = "origin on the LAN",
       .headers = {"Origin: http://192.168.1.10:9098"},
       .status = 403,
       .code = "origin_forbidden"},
      {.name = "origin of another scheme",
       .headers = {"Origin: ftp://127.0.0.1:9098"},
       .status = 403,
       .code = "origin_forbidden"},
      {.name = "no token", .withToken = false, .status = 401, .code = "local_session_required"},
      {.name = "token with blanks around it",
       .headers = {tokenHeader("  " + token + "\t")},
       .withToken = false},
      {.name = "63 characters",
       .headers = {tokenHeader(token.substr(1))},
       .withToken = false,
       .status = 401,
       .code = "local_session_required"},
      {.name = "65 characters",
       .headers = {tokenHeader(token + "0")},
       .withToken = false,
       .status = 401,
       .code = "local_session_required"},
      {.name = "one digit differs",
       .headers = {tokenHeader("1" + token.substr(1))},
       .withToken = false,
       .status = 401,
       .code = "local_session_required"},
      {.name = "host refused first",
       .host = "192.168.1.10",
       .headers = {"Sec-Fetch-Site: cross-site", "Origin: null"},
       .withToken = false,
       .status = 403,
       .code = "local_host_required"},
      {.name = "then the fetch site",
       .headers = {"Sec-Fetch-Site: cross-site", "Origin: null"},
       .withToken = false,
       .status = 403,
       .code = "cross_site_request_forbidden"},
      {.name = "then the origin",
       .headers = {"Origin: null"},
       .withToken = false,
       .status = 403,
       .code = "origin_forbidden"},
  };
  startCore();
  for (const GuardCase& c : cases) {
    Call request("GET", "/api/no-such-route");
    request.host = c.host;
    request.headers = c.headers;
    request.withToken = c.withToken;
    const auto response = call(request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(response.body, "404 page not found\n") << c.name;
    } else {
      // The guard's own reply: "error" only, keys in order.
      EXPECT_EQ(response.body, "{\"error\":\"" + c.code + "\",\"ok\":false}\n") << c.name;
      EXPECT_EQ(response.headers.at("content-type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(GuardTest, PathsOutsideTheAPIGetThePlainNotFoundWithOrWithoutToken) {
  startCore();
  for (bool withToken : {false, true}) {
    Call request("GET", "/index.html");
    request.withToken = withToken;
    const auto response = call(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers.at("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(GuardTest, ARouteAnswersOnlyBehindTheGuard) {
  startCore();
  Call anonymous("POST", "/api/extensions/download");
  anonymous.withToken = false;
  EXPECT_EQ(call(anonymous).status, 401);
  Call foreign("POST", "/api/extensions/download");
  foreign.host = "10.0.0.5:9098";
  EXPECT_EQ(call(foreign).status, 403);
  // Admitted, the route itself answers: no delivery binding here.
  const auto admitted = call(Call("POST", "/api/extensions/download"));
  EXPECT_EQ(admitted.status, 404);
  EXPECT_EQ(
      admitted.body,
      "{\"detail\":\"delivery_extension_not_active\",\"error\":\"delivery_extension_not_active\","
      "\"ok\":false}\n");
}

TEST(IsLocalOrigin, PortRules) {
  EXPECT_TRUE(isLocalOrigin("", "9098"));
  EXPECT_TRUE(isLocalOrigin("http://127.0.0.1", ""));
  EXPECT_TRUE(isLocalOrigin("http://localhost", "80"));
  EXPECT_TRUE(isLocalOrigin("HTTPS://[::1]", "443"));
  EXPECT_FALSE(isLocalOrigin("http://localhost:9098", "09098"));
  EXPECT_FALSE(isLocalOrigin("not a url", ""));
  EXPECT_FALSE(isLocalOrigin("//127.0.0.1:9098", "9098"));
  EXPECT_TRUE(isLocalOrigin("http://[::1]:9098", "9098"));
  // Origins that only begin with a loopback host name another computer.
  for (std::string_view foreign :
       {"http://127.0.0.1:9098.evil.example", "http://127.0.0.1.evil.example", "http://127.0.0.1x",
        "http://[::1].evil", "http://localhost:9098@evil.example", "http://127.0.0.1:9098/x"}) {
    EXPECT_FALSE(isLocalOrigin(foreign, "9098")) << foreign;
    EXPECT_FALSE(isLocalOrigin(foreign, "")) << foreign;
  }
}

}  // namespace
}  // namespace scanlume::managercore
