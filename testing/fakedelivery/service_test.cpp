/*
 * Exercises the fake delivery service over real HTTP, with the project's own client. The fixture
 * starts a fresh service for each of its tests, while tests that need other options start their
 * own. Most tests set up routes and scripts, send calls one at a time, then compare the response
 * status and the recorded calls. Together they cover credentials, the order of scripts and
 * responders, recording, delays and the body limit.
 */
#include "testing/fakedelivery/service.h"

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/version/version.h"

namespace scanlume::fakedelivery {
namespace {

using std::chrono::milliseconds;

httpclient::Request post(std::string url, std::string body = {}) {
  httpclient::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class FakeDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Service::start();
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use delivery without
    // checking it.
    ASSERT_TRUE(started) << started.error().message;
    delivery = std::move(*started);
  }

  Result<httpclient::Response> call(std::string method, std::string path,
                                    httpheaders::Headers headers, std::string body = {}) {
    httpclient::Request request;
    request.method = std::move(method);
    // The path is appended as given, so it may carry a query.
    request.url = delivery->url() + path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return client.send(request);
  }

  // Sends the full connector header set, which passes every credential level, so the outcome
  // depends on routes and scripts alone.
  Result<httpclient::Response> connectorCall(std::string method, std::string path,
                                             std::string body = {}) {
    return call(std::move(method), std::move(path), delivery->connectorHeaders(), std::move(body));
  }

  std::unique_ptr<Service> delivery;
  httpclient::Client client;
};

TEST_F(FakeDeliveryTest, EachRouteDemandsItsCredentials) {
  delivery->route("/open", Credentials::none);
  delivery->route("/bearer", Credentials::bearer);
  delivery->route("/token", Credentials::token);
  delivery->route("/connector", Credentials::connector);

  struct Case {
    std::string path;
    std::string changed;  // header changed in the connector's full set ("" for none)
    std::string value;    // its new value; "<absent>" removes it
    std::string refused;  // "" when the call must pass
  };
  const std::string token = delivery->options().token;
  // Each row changes at most one header of the full set. Rows that change a header and still
  // expect "" show that the level ignores it: /bearer passes without X-Corvel-Manager-Token. The
  // bare token without "Bearer " must fail.
  const std::vector<Case> cases = {
      {"/open", "Authorization", "<absent>", ""},
      {"/bearer", "", "", ""},
      {"/bearer", "Authorization", "Bearer wrong", "Authorization"},
      {"/bearer", "Authorization", token, "Authorization"},
      {"/bearer", "X-Corvel-Manager-Token", "<absent>", ""},
      {"/token", "X-Corvel-Manager-Token", "<absent>", "X-Corvel-Manager-Token"},
      {"/token", "X-Corvel-Manager-Installation", "<absent>", ""},
      {"/connector", "", "", ""},
      {"/connector", "X-Corvel-Manager-Installation", "<absent>", "X-Corvel-Manager-Installation"},
      {"/connector", "X-Corvel-Manager-Installation-ID", "other",
       "X-Corvel-Manager-Installation-ID"},
      {"/connector", "X-Corvel-Manager-Version", "<absent>", "X-Corvel-Manager-Version"},
      {"/connector", "Accept", "*/*", "Accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.changed + "=" + c.value);
    httpheaders::Headers headers = delivery->connectorHeaders();
    if (c.value == "<absent>") {
      headers.remove(c.changed);
    } else if (!c.changed.empty()) {
      headers.set(c.changed, c.value);
    }
    auto response = call("POST", c.path, headers, "{}");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.refused.empty() ? 200 : 401);
    // The service records a call before it replies, and calls go out one at a time, so the last
    // record belongs to this row.
    EXPECT_EQ(delivery->calls().back().refused, c.refused);
  }
}

TEST(FakeDeliveryOptions, AnEmptyInstallationIdMustStillBeSent) {
  auto delivery = Service::start({.installationId = ""}).value();
  delivery->route("/connector", Credentials::connector);
  httpclient::Client client;
  httpclient::Request request = post(delivery->url() + "/connector");
  request.headers = delivery->connectorHeaders();
  EXPECT_EQ(client.send(request)->status, 200);
  // The first call sent this header with an empty value and passed; leaving it out must fail,
  // though the expected id is empty.
  request.headers.remove("X-Corvel-Manager-Installation-ID");
  EXPECT_EQ(client.send(request)->status, 401);
}

TEST_F(FakeDeliveryTest, ScriptsGoFirstThenTheResponderThenOk) {
  delivery->route("/api/items/", Credentials::connector, [](const Call& call) {
    return jsonReply(201, json::Value::object({{"path", call.path}}));
  });
  delivery->script("/api/items/a", {.status = 409, .body = R"({"error":"conflict"})"});
  // Both replies go into one queue shared by all paths under the pattern: "/api/items/a" takes the
  // 503 after its own 409, and "/api/items/b" gets the 429.
  delivery->script("/api/items/", {.status = 503});
  delivery->script("/api/items/", {.status = 429});

  struct Step {
    std::string path;
    int status;
  };
  // The exact path's script before the pattern's, each in order, then the responder.
  for (const Step& step : std::vector<Step>{{"/api/items/a", 409},
                                            {"/api/items/a", 503},
                                            {"/api/items/b", 429},
                                            {"/api/items/b", 201},
                                            {"/elsewhere", 404}}) {
    SCOPED_TRACE(step.path);
    auto response = connectorCall("POST", step.path, "{}");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, step.status);
  }
  EXPECT_EQ(delivery->calls("/api/items/a").size(), 2u);
  // All scripts are used up by now, so the responder answers and echoes the path it was given.
  EXPECT_EQ(connectorCall("GET", "/api/items/c")->json()->find("path")->asString(), "/api/items/c");
}

TEST_F(FakeDeliveryTest, RefusedCallsTakeNoScriptedReply) {
  delivery->route("/r", Credentials::token);
  delivery->script("/r", {.status = 500});
  // Without an Authorization header the call is refused and the 500 stays queued, for the next
  // call to take.
  EXPECT_EQ(call("POST", "/r", {})->status, 401);
  EXPECT_EQ(connectorCall("POST", "/r")->status, 500);
}

TEST_F(FakeDeliveryTest, RecordsEveryCallAsReceived) {
  delivery->route("/api/corvel-manager/", Credentials::connector);
  // The length is explicit because the bytes include a NUL: built from the pointer alone, the
  // string would end after 6 of its 8 bytes.
  const std::string image("\x89PNG\r\n\x00\xff", 8);
  ASSERT_TRUE(connectorCall("PUT", "/api/corvel-manager/img/ab?x=1%202", image));
  ASSERT_TRUE(connectorCall("POST", "/api/corvel-manager/data", R"({"price":12.50})"));
  ASSERT_TRUE(connectorCall("HEAD", "/api/corvel-manager/img/ab"));
  // Counts the PUT and the HEAD: the recorded path leaves out the query, so "?x=1%202" doesn't set
  // them apart.
  ASSERT_TRUE(delivery->waitForCalls("/api/corvel-manager/img/ab", 2));

  auto calls = delivery->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].rawQuery, "x=1%202");
  EXPECT_EQ(calls[0].body, image);
  EXPECT_TRUE(calls[0].json.isNull());
  EXPECT_EQ(calls[0].headers.get("X-Corvel-Manager-Version"), kVersion);
  // The trailing zero must survive parsing and writing, so 12.50 doesn't become 12.5.
  EXPECT_EQ(json::write(calls[1].json), R"({"price":12.50})");
  EXPECT_EQ(calls[2].method, "HEAD");
}

TEST_F(FakeDeliveryTest, ADelayedReplyOutlastsTheCallersLimitAndEndsWithTheService) {
  delivery->route("/slow", Credentials::none);
  delivery->script("/slow", {.delay = std::chrono::minutes(5)});
  httpclient::Client impatient({.timeout = milliseconds(300)});
  auto response = impatient.send(post(delivery->url() + "/slow"));
  ASSERT_FALSE(response);
  // The call is recorded before its delay begins, so it is visible although the client gave up
  // after 300 ms.
  EXPECT_TRUE(delivery->waitForCalls("/slow", 1));
  delivery.reset();  // returns although the reply's delay has minutes to run
}

TEST(FakeDeliveryLimits, ABodyOverTheCapIsRefused) {
  auto delivery = Service::start({.maxBodyBytes = 16}).value();
  delivery->route("/p", Credentials::none);
  httpclient::Client client;
  EXPECT_EQ(client.send(post(delivery->url() + "/p", "0123456789"))->status, 200);
  // 17 bytes is one over the limit of 16, while the 10 bytes above fit.
  EXPECT_EQ(client.send(post(delivery->url() + "/p", std::string(17, 'x')))->status, 413);
}

}  // namespace
}  // namespace scanlume::fakedelivery
