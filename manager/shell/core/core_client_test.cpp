/*
 * Runs a real CoreClient against a fake core that shares its data folder, so both work with the
 * same token file. The tests change the fake's token, remove the token file or ask for chosen
 * failure replies. They then check the result, and some also check the fake's counts of calls and
 * refused tokens, which reveal a repeated or unsent request.
 */
#include "manager/shell/core/core_client.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

// Member order matters: folder and core are built from dir's path, and client takes the core's
// address and keeps a reference to http, so it is declared last and destroyed first.
struct CoreClientTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient client{folder, core.address(), http};
};

TEST_F(CoreClientTest, CallsCarryTheCurrentTokenAndFollowARestartedCore) {
  auto status = client.status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->find("ok")->asBool());
  core.newToken();
  auto headers = client.request("GET", "/api/headers");
  ASSERT_TRUE(headers) << headers.error().message;
  const auto* seen = headers->find("headers");
  EXPECT_EQ(seen->find("x-corvel-manager-core-token")->asString(), core.token());
  EXPECT_EQ(seen->find("host")->asString(), "127.0.0.1:9098");

  const json::Value body = json::Value::object({{"a", 1}});
  auto posted = client.request("POST", "/api/headers", &body);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->find("headers")->find("content-type")->asString(), "application/json");
}

// A core that started after the token was read takes the port before it writes its token, and
// refuses the previous one having done nothing: the call goes again once, body and all. A
// refusal of the token the file still holds stands.
TEST_F(CoreClientTest, ACallRefusedForAReplacedTokenGoesAgainWithTheNewOne) {
  const json::Value body = json::Value::object({{"a", 1}});
  core.newTokenAtNextCall();
  auto posted = client.request("POST", "/api/upload", &body);
  ASSERT_TRUE(posted) << posted.error().message;
  // {"a":1} is 7 bytes, so the repeated POST arrived with its whole body rather than an empty one.
  EXPECT_EQ(posted->find("bytes")->toInt64(), 7);
  EXPECT_EQ(core.refusedTokens(), 1);

  core.newTokenAtNextCall();
  EXPECT_TRUE(client.statusOK(std::chrono::milliseconds(5000)));
  EXPECT_EQ(core.refusedTokens(), 2);

  // The token is current here, so the 401 is final: the count may grow by one call, not two.
  const int calls = core.calls();
  auto refused = client.request("GET", "/api/fail?status=401&body=x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::unauthorized);
  EXPECT_EQ(core.calls(), calls + 1);
}

TEST_F(CoreClientTest, FailureRepliesBecomeTheCoresOwnText) {
  struct Case {
    std::string path;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {R"(/api/fail?status=409&body={"ok":false,"error":"source_revision_conflict"})",
       "source_revision_conflict", ErrorKind::conflict},
      {"/api/fail?status=500&body=boom", "core HTTP 500: boom", ErrorKind::unavailable},
      {"/api/fail?status=500&body=", "core HTTP 500", ErrorKind::unavailable},
      {R"(/api/fail?status=400&body={"error":null})", R"(core HTTP 400: {"error":null})",
       ErrorKind::invalidInput},
      {"/api/nothing", "core HTTP 404: 404 page not found", ErrorKind::notFound},
  };
  for (const Case& c : cases) {
    auto reply = client.request("GET", c.path);
    // ASSERT ends the test on an unexpected success, before error() is read from a result that
    // holds none.
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error().message, c.text) << c.path;
    EXPECT_EQ(reply.error().kind, c.kind) << c.path;
  }
}

TEST_F(CoreClientTest, NothingIsSentWithoutAReadableToken) {
  std::filesystem::remove(folder.coreToken());
  const int before = core.calls();
  auto reply = client.request("GET", "/api/status");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(client.statusOK(std::chrono::milliseconds(500)));
  // The unchanged count shows that both calls ended before sending, rather than being refused by
  // the core.
  EXPECT_EQ(core.calls(), before);
}

TEST_F(CoreClientTest, StatusProbeWantsA200JSONObject) {
  EXPECT_TRUE(client.statusOK(std::chrono::milliseconds(2000)));
  // Nothing should be listening on a free port, so the failure to connect must come back as false.
  CoreClient down(folder, "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), http);
  EXPECT_FALSE(down.statusOK(std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace scanlume::manager
