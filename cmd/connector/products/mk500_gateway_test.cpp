// The MK500 gateway: which requests reach the central service, with which headers, how its
// answers come back (streamed, Location rewritten) and what the counters show.

#include "cmd/connector/products/mk500_gateway.h"

#include <gtest/gtest.h>

#include <future>

#include "cmd/connector/products/route_test_support.h"
#include "internal/version/version.h"
#include "testing/fakecentral/mk500_paths.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

namespace scanlume::products::testing {
namespace {

// Puts a fake central service behind the gateway under the base path "/central". A call goes from
// the test through the gateway to central_, so a test can compare the reply the caller got with
// what central_->requests() recorded and with the counters in gatewayStats_.
class MK500Gateway : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    central_ = fakecentral::MK500Paths::start("/central").value();
    // A base path and a trailing "/", as an operator may type it.
    config().server_url = central_->url() + "/";
    start();
  }

  // Sends one request to the gateway as a terminal would. A transport failure fails the test but
  // still returns a default Response, so the caller's checks run on without touching an empty
  // result.
  httpclient::Response call(const std::string& method, const std::string& target,
                            httpheaders::Headers headers = {}) {
    httpclient::Client client;
    httpclient::Request request;
    request.method = method;
    request.url = url(target);
    request.headers = std::move(headers);
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : httpclient::Response{};
  }

  std::unique_ptr<fakecentral::MK500Paths> central_;
};

TEST_F(MK500Gateway, PassesAListedPathWithTheTerminalsHeadersAndQuery) {
  httpheaders::Headers headers;
  headers.set("X-Forwarded-For", "10.9.9.9");  // never trusted
  headers.set("x-custom-thing", "a");
  headers.set("Proxy-Authorization", "Basic c2VjcmV0");
  const auto reply = call("GET", "/api/mk500/settings?device_id=7&name=MK%201", headers);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "PATH=/api/mk500/settings\n");
  EXPECT_EQ(reply.headers.get("X-Scanlume-WinCE-Gateway"), kVersion);

  const auto seen = central_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The base path's trailing "/" and the path's leading "/" join into one, and the query arrives
  // as it was sent, with "%20" still encoded.
  EXPECT_EQ(seen[0].target, "/central/api/mk500/settings?device_id=7&name=MK%201");
  EXPECT_EQ(seen[0].headers.get("X-Custom-Thing"), "a");
  EXPECT_FALSE(seen[0].headers.has("Proxy-Authorization"));
  EXPECT_EQ(seen[0].headers.get("X-Scanlume-WinCE-Gateway"), kVersion);
  for (const char* name : {"X-Forwarded-For", "X-Real-IP", "X-Scanlume-WinCE-Remote-IP"}) {
    EXPECT_EQ(seen[0].headers.values(name), std::vector<std::string>{"127.0.0.1"}) << name;
  }
  const runtime::GatewayStats stats = gatewayStats_.stats();
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_EQ(stats.lastPath, "/api/mk500/settings");
  EXPECT_EQ(stats.lastRemoteIP, "127.0.0.1");
  EXPECT_EQ(stats.lastStatus, 200);
  EXPECT_EQ(stats.lastRequestAt, 1704067200);
}

TEST_F(MK500Gateway, OnlyTheListAndOnlyGetAndHeadGoThrough) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;  // "" when passed on
  };
  const std::string notFound = "{\"detail\":\"Not Found\"}\n";
  // The POST row uses a listed path, so its 405 can only come from the method, which passMK500
  // checks before the path. The 404 rows show that a program file must match exactly: another
  // letter case, another name or an extra segment is refused.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/mk500/settings", 405, "OK=0\nERROR=method_not_allowed\n"},
           {"GET", "/api/mk500/update-file/ra500durodod.exe", 404, notFound},
           {"GET", "/api/mk500/update-file/Other.exe", 404, notFound},
           {"GET", "/api/mk500/update-file/Ra500Durodod.exe/x", 404, notFound},
           {"GET", "/api/mk500/status", 404, notFound},
           {"GET", "/api/mk500/update-file/Ra500Durodod.exe", 200, ""},
           {"HEAD", "/api/mk500/update-info", 200, ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::size_t before = central_->requests().size();
    const auto reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    // A refusal must leave the central service's count where it was; a row with no expected body
    // must raise it by exactly one.
    EXPECT_EQ(central_->requests().size(), before + (c.body.empty() ? 1 : 0));
    if (!c.body.empty()) {
      EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
      // These refusals return no cause from passMK500, so the counters get a status but no error
      // text.
      EXPECT_EQ(gatewayStats_.stats().lastError, "");
    }
    EXPECT_EQ(gatewayStats_.stats().lastStatus, c.status);
  }
  EXPECT_EQ(central_->requests().back().method, "HEAD");
  // mk500Gateway records after passMK500 whatever the outcome, so the five refused rows count
  // along with the two passed on.
  EXPECT_EQ(gatewayStats_.stats().requests, 7u);
}

TEST_F(MK500Gateway, PassedRequestsRecordNewIdsWithinTheChecksLimits) {
  for (int i = 1; i <= 3; ++i) {
    // NewMK500Limits spaces new ids out whatever address they come from, so the clock has to move
    // before each one or it would be refused for coming too soon.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(call("GET", "/api/mk500/settings?device_id=new-" + std::to_string(i)).status, 200);
  }
  // The price check spends the same allowance of the address.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(get("/api/mk500/check?barcode=4601&device_id=new-4", "").status, 200);
  clock_.advance(std::chrono::seconds(1));
  // Beyond it, or with an id over its cap, a request still passes but adds no record.
  EXPECT_EQ(call("GET", "/api/mk500/settings?device_id=new-5").status, 200);
  // touchMK500Device refuses this id as oversized before it looks at the registry or the limits.
  // The gateway discards that result, so the terminal still gets the central service's 200.
  EXPECT_EQ(call("GET", "/api/mk500/settings?device_id=" + std::string(129, 'x')).status, 200);
  // Three new ids, new-5 and the oversized id make five; the price check is answered locally and
  // never reaches the central service.
  EXPECT_EQ(central_->requests().size(), 5u);
  auto records = terminals::loadDevicesLocked(*devices_);
  ASSERT_TRUE(records);
  std::vector<std::string> recorded;
  for (const auto& record : *records) {
    if (record.device_type == "mk500") recorded.push_back(record.device_id);
  }
  // New records are appended to the list, so the ids come back in the order of their first
  // contact.
  EXPECT_EQ(recorded, (std::vector<std::string>{"new-1", "new-2", "new-3", "new-4"}));
}

TEST(MK500Location, PointsBackThroughTheGatewayWhenItIsTheCentralServices) {
  const std::string server = "http://central.test/base/";
  const std::string target = "http://central.test/base/api/mk500/update-info?x=1";
  struct Case {
    std::string location;
    std::string rewritten;
  };
  // A relative Location is resolved against the target's directory, /base/api/mk500/, before the
  // base path is taken off. Another host, or a path outside the base, stays as it is.
  // "/basement/x" guards against a plain prefix comparison, which would take it for a path under
  // "/base".
  for (const Case& c : std::vector<Case>{
           {"http://central.test/base/api/mk500/update-file/Ra500Durodod.exe",
            "/api/mk500/update-file/Ra500Durodod.exe"},
           {"update-file/Mk500Scanlume.exe?v=2", "/api/mk500/update-file/Mk500Scanlume.exe?v=2"},
           {"/base/api/mk500/settings", "/api/mk500/settings"},
           {"/other/file", "/other/file"},
           {"http://cdn.test/base/api/mk500/x", "http://cdn.test/base/api/mk500/x"},
           {"http://central.test/basement/x", "http://central.test/basement/x"},
       }) {
    EXPECT_EQ(rewriteLocation(c.location, target, server), c.rewritten) << c.location;
  }
}

TEST_F(MK500Gateway, RepliesComeBackWithTheirLocationRewritten) {
  // The status is 201 because the gateway's client follows redirects itself: with a 302 the
  // Location would be followed and never reach the rewriting. Paths given to script() leave out
  // "/central", while central_->url() includes it.
  central_->script(
      "/api/mk500/update-info",
      {.status = 201,
       .headers = {{"Location", central_->url() + "/api/mk500/update-file/Ra500Durodod.exe"},
                   {"Content-Type", "application/x-thing"}},
       .body = "later"});
  const auto reply = call("GET", "/api/mk500/update-info");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.headers.get("Location"), "/api/mk500/update-file/Ra500Durodod.exe");
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/x-thing");
  EXPECT_EQ(reply.body, "later");
}

TEST_F(MK500Gateway, FourRedirectsAreFollowedAndAFifthFails) {
  for (int hops : {4, 5}) {
    SCOPED_TRACE(hops);
    const std::string first = "/api/mk500/voice_text";
    std::string from = first;
    // For hops = 4 the chain runs from voice_text through /hop4-1 to /hop4-4, which has no script
    // and so answers with its own path. The count in each name keeps the second round off the
    // first round's answers.
    for (int hop = 1; hop <= hops; ++hop) {
      const std::string to = "/hop" + std::to_string(hops) + "-" + std::to_string(hop);
      central_->script(from, {.status = 302, .headers = {{"Location", "/central" + to}}});
      from = to;
    }
    const auto reply = call("GET", first);
    if (hops == 4) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "PATH=/hop4-4\n");
    } else {
      // The fifth redirect fails the call before onHead has run, so nothing has been sent to the
      // terminal yet and the gateway can still write an error reply of its own.
      EXPECT_EQ(reply.status, 502);
      EXPECT_NE(reply.body.find("ERROR=gateway_central_unavailable"), std::string::npos);
      EXPECT_NE(reply.body.find("too_many_redirects"), std::string::npos) << reply.body;
      EXPECT_NE(gatewayStats_.stats().lastError.find("too_many_redirects"), std::string::npos);
    }
  }
}

TEST_F(MK500Gateway, AProgramFileStreamsAsItArrives) {
  std::promise<void> release;
  const std::string file(3 << 20, 'p');
  // The fake sends 4096 bytes and holds back the rest until release is set. A gateway that
  // collected the whole file first would pass nothing on, and the release below would never come.
  central_->script("/api/mk500/update-file/Mk500Scanlume.exe",
                   {.body = file, .firstPart = 4096, .rest = release.get_future().share()});
  bool partBeforeRest = false;
  bool released = false;
  std::size_t received = 0;
  httpclient::Client client;
  httpclient::Stream stream;
  stream.onData = [&](std::string_view data) {
    received += data.size();
    // Only the first piece may release the rest: a second set_value on the same promise throws.
    if (!released) {
      partBeforeRest = true;
      released = true;
      release.set_value();
    }
    return true;
  };
  auto done = client.stream({.method = "GET",
                             .url = url("/api/mk500/update-file/Mk500Scanlume.exe"),
                             .headers = {},
                             .body = {}},
                            stream);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(partBeforeRest);
  EXPECT_EQ(received, file.size());
}

TEST_F(MK500Gateway, ATerminalThatLeavesEndsTheCallToTheCentralService) {
  std::promise<void> release;
  central_->script("/api/mk500/settings", {.head = release.get_future().share()});
  std::stop_source leave;
  // The call blocks until the reply or the stop, so it runs on its own thread while the test waits
  // for the request and then leaves.
  auto terminal = std::async(std::launch::async, [&] {
    httpclient::Client client;
    httpclient::Stream stream;
    stream.stop = leave.get_token();
    httpclient::Request request;
    request.url = url("/api/mk500/settings");
    return client.stream(request, stream);
  });
  // Leaving before the request has reached the central service would prove nothing about ending a
  // call already under way.
  ASSERT_TRUE(testsupport::eventually([&] { return central_->requests().size() == 1; }));
  leave.request_stop();
  EXPECT_FALSE(terminal.get().has_value());
  // Before the central reply's head is due (35 s), while it is still held.
  EXPECT_TRUE(testsupport::eventually([&] { return central_->abandoned() == 1; },
                                      std::chrono::seconds(30)));
  release.set_value();
}

TEST_F(MK500Gateway, ACentralServiceThatCannotBeReachedOrNamedIsReported) {
  struct Case {
    std::string serverURL;
    int status;
    std::string lines;
    std::string lastError;  // its beginning
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  // The first two rows fail in gatewayTargetURL, before anything is sent, and give 503; the last
  // has a valid URL on a port where nothing listens and fails in the client with 502. DETAIL puts
  // the code before the cause, while lastError holds the cause alone.
  for (const Case& c : std::vector<Case>{
           {"ftp://central.test/", 503,
            "OK=0\nERROR=gateway_central_url_invalid\n"
            "DETAIL=gateway_central_url_invalid: unsupported_central_scheme\n",
            "unsupported_central_scheme"},
           {"", 503,
            "OK=0\nERROR=gateway_central_url_invalid\n"
            "DETAIL=gateway_central_url_invalid: invalid_central_url\n",
            "invalid_central_url"},
           {closed, 502, "OK=0\nERROR=gateway_central_unavailable\n", "Get \""},
       }) {
    SCOPED_TRACE(c.serverURL);
    // passMK500 loads the configuration on each request, so a change made after start() applies to
    // the next call.
    config().server_url = c.serverURL;
    const auto reply = call("GET", "/api/mk500/settings");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.lines)) << reply.body;
    const auto stats = gatewayStats_.stats();
    EXPECT_EQ(stats.lastStatus, c.status);
    EXPECT_TRUE(stats.lastError.starts_with(c.lastError)) << stats.lastError;
    EXPECT_LE(stats.lastError.size(), 240u);
  }
  // The price check is answered here all the same.
  products_->setProducts({{"4601000000001", "Хлеб", "шт", "45.00", "", ""}});
  // The central URL still points at the closed port here. passMK500 branches to the check before
  // it loads the configuration, so that cannot matter, and the success clears the previous
  // lastError.
  const auto check = call("GET", "/api/mk500/check?barcode=4601000000001&device_id=MK-1");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(gatewayStats_.stats().lastPath, "/api/mk500/check");
  EXPECT_EQ(gatewayStats_.stats().lastError, "");
}

}  // namespace
}  // namespace scanlume::products::testing
