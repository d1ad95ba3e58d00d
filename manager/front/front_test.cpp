/*
 * Tests the manager's whole front over a socket: the guard, the page, the proxy to the core, the
 * access log and the routes of the rooms. FrontTest joins a manager, a fake core and a server over
 * one temporary folder. Requests are written as raw HTTP text, so a test decides exactly which
 * Host, Origin and token headers arrive. The checks then look at the reply, the event log or the
 * files in the folder.
 */
#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "manager/front/manager.h"
#include "manager/shell/web/page.h"
#include "manager/shell/web/pictures.h"
#include "manager/shell/web/tokens.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;
using httpserver::testing::RawResponse;

// The guard table also tries 64 times 'x', so that a refused token differs from this one in
// content and not in length.
const std::string kSession(64, 's');

// The manager over a temporary data folder, served on a real loopback listener, in front of a
// fake manager core that shares the folder.
struct FrontTest : ::testing::Test {
  // The order of the members matters: each is built from those above it, and destruction runs
  // backwards, so the server goes before the manager, the core and the folder it depends on.
  testsupport::TempDir dir;
  DataFolder folder{dir.path() / "Scanlume Connector"};
  fakemanagercore::FakeCore core{folder.root};
  Manager manager{{.folder = folder, .sessionToken = kSession, .coreAddress = core.address()}};
  // Routes are registered before the listener starts, so no request can meet a half-filled router.
  // Port 0 lets the system pick a free port, which `request` reads back from the server.
  std::unique_ptr<httpserver::Server> server = [this] {
    manager.registerRoutes();
    auto listening = httpserver::Server::listen(serverOptions("127.0.0.1:0"), manager.handler());
    (*listening)->start();
    return std::move(*listening);
  }();

  // Every line in `headers` must end with \r\n, as the blank line that closes the head is added
  // here. Host is not added, so each caller has to give its own.
  RawResponse request(std::string_view method, std::string_view path, std::string_view headers,
                      std::string_view body = {}) {
    std::string text =
        std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers);
    // A POST without a body still announces Content-Length: 0; a GET carries the header only when
    // it has a body.
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return exchange(server->port(), text + "\r\n" + std::string(body));
  }
  std::string events() { return manager.events.tail(1 << 20); }
};

// The whole refusal body, closing newline included, as replies are compared byte for byte.
std::string failure(std::string_view word) {
  return "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}\n";
}

// The order shows in requests with two faults: a foreign host or a same-site call without a token
// gets its 403, not 401, while a foreign Origin without a token gets 401. So the token is judged
// after the host and site, and before the Origin.
TEST_F(FrontTest, GuardChecksHostSiteTokenAndOriginInThatOrder) {
  const std::string session = "X-Corvel-Manager-Session: " + kSession + "\r\n";
  // The core's own token is accepted in place of the page's session, under a different header.
  const std::string coreToken = "X-Corvel-Manager-Core-Token: " + core.token() + "\r\n";
  struct Case {
    std::string headers;
    int status;
    std::string_view error;  // empty: the route answered
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:8097\r\n" + session, 200, ""},
      {"Host: localhost:8097\r\n" + session, 200, ""},
      {"Host: [::1]:8097\r\n" + session, 200, ""},
      {"Host: 192.168.1.5:8097\r\n" + session, 403, "local_host_required"},
      // The whole host is judged, and only digits make a port.
      {"Host: 127.0.0.1.evil.example\r\n" + session, 403, "local_host_required"},
      {"Host: 127.0.0.1:80@evil.example\r\n" + session, 403, "local_host_required"},
      {"Host: 127.0.0.1:abc\r\n" + session, 403, "local_host_required"},
      {"Host: [::1].evil:8097\r\n" + session, 403, "local_host_required"},
      // A foreign host is refused before the token is looked at.
      {"Host: 192.168.1.5:8097\r\n", 403, "local_host_required"},
      {"Host: 127.0.0.1:8097\r\nSec-Fetch-Site: Same-Origin\r\n" + session, 200, ""},
      {"Host: 127.0.0.1:8097\r\nSec-Fetch-Site: none\r\n" + session, 200, ""},
      {"Host: 127.0.0.1:8097\r\nSec-Fetch-Site: cross-site\r\n" + session, 403,
       "cross_site_request_forbidden"},
      {"Host: 127.0.0.1:8097\r\nSec-Fetch-Site: same-site\r\n", 403,
       "cross_site_request_forbidden"},
      {"Host: 127.0.0.1:8097\r\n", 401, "local_session_required"},
      {"Host: 127.0.0.1:8097\r\nX-Corvel-Manager-Session: " + std::string(64, 'x') + "\r\n", 401,
       "local_session_required"},
      // A wrong token is refused with 401 even with a foreign Origin.
      {"Host: 127.0.0.1:8097\r\nOrigin: http://192.168.1.5:8097\r\n", 401,
       "local_session_required"},
      {"Host: 127.0.0.1:8097\r\n" + coreToken, 200, ""},
      {"Host: 127.0.0.1:8097\r\nOrigin: null\r\n" + session, 200, ""},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://localhost:5173\r\n" + session, 200, ""},
      {"Host: 127.0.0.1:8097\r\nOrigin: https://127.0.0.1\r\n" + coreToken, 200, ""},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://192.168.1.5:8097\r\n" + session, 403,
       "origin_forbidden"},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://[::1]:8097\r\n" + session, 200, ""},
      // Origins that only begin with a loopback address.
      {"Host: 127.0.0.1:8097\r\nOrigin: http://127.0.0.1.evil.example\r\n" + session, 403,
       "origin_forbidden"},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://127.0.0.1x\r\n" + session, 403,
       "origin_forbidden"},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://[::1].evil\r\n" + session, 403,
       "origin_forbidden"},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://127.0.0.1:8097.evil.example\r\n" + session, 403,
       "origin_forbidden"},
      {"Host: 127.0.0.1:8097\r\nOrigin: http://evil@127.0.0.1:8097\r\n" + session, 403,
       "origin_forbidden"},
  };
  // The same route serves every case, so differences in the reply come from the headers alone. The
  // two protective headers are expected on refusals as well as on answers, and cache-control on
  // neither.
  for (const Case& c : cases) {
    const RawResponse reply = request("GET", "/api/manager/logs", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, failure(c.error)) << c.headers;
    }
    EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.headers.at("x-frame-options"), "DENY");
    EXPECT_FALSE(reply.headers.contains("cache-control")) << c.headers;
  }
  const std::string log = events();
  // The Origin is logged as empty because the cross-site case sends none.
  EXPECT_NE(log.find("Manager GUI rejected cross-site API request: host=\"127.0.0.1:8097\" "
                     "origin=\"\" site=\"cross-site\"\r\n"),
            std::string::npos)
      << log;
  // This entry needs a valid session: the case with the same foreign Origin but no token ends
  // earlier, at 401.
  EXPECT_NE(log.find("Manager GUI rejected non-loopback Origin after valid session: "
                     "host=\"127.0.0.1:8097\" origin=\"http://192.168.1.5:8097\"\r\n"),
            std::string::npos);
}

// The old token is copied into the header text before newToken() replaces it. The same text then
// gets 200 and, on the very next request, 401, so the guard may not go on accepting a token it has
// seen before.
TEST_F(FrontTest, OldCoreTokenIsRefusedAtOnceAfterTheCoreRestarts) {
  const std::string old =
      "Host: 127.0.0.1\r\nX-Corvel-Manager-Core-Token: " + core.token() + "\r\n";
  EXPECT_EQ(request("GET", "/api/manager/logs", old).status, 200);
  core.newToken();
  EXPECT_EQ(request("GET", "/api/manager/logs", old).status, 401);
}

// Covers paths under /api/ that the manager does not answer itself. The core's status and body
// come back, while the manager still adds its protective headers to the reply.
TEST_F(FrontTest, OtherApiCallsReachTheCoreWithTheManagersHeadersAdded) {
  const std::string page = "Host: 127.0.0.1:8097\r\nX-Corvel-Manager-Session: " + kSession +
                           "\r\nOrigin: http://127.0.0.1:8097\r\nSec-Fetch-Site: same-origin\r\n";
  const RawResponse status = request("GET", "/api/status", page);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(status.headers.at("x-frame-options"), "DENY");
  EXPECT_EQ(status.headers.at("x-content-type-options"), "nosniff");

  // A job this process does not hold ends at the core's plain 404.
  const RawResponse job = request("GET", "/api/job?id=v11440-1", page);
  EXPECT_EQ(job.status, 404);
  EXPECT_EQ(job.body, "404 page not found\n");

  // The body cap leaves a GET alone.
  const RawResponse large = request("GET", "/api/headers", page, std::string(kBodyCap + 1, 'g'));
  EXPECT_EQ(large.status, 200);
  EXPECT_NE(large.body.find("\"body_bytes\":" + std::to_string(kBodyCap + 1)), std::string::npos);
}

TEST_F(FrontTest, BodyAboveSixteenMiBIsAnUnreadableBodyToTheRoute) {
  const std::string headers = "Host: 127.0.0.1\r\nX-Corvel-Manager-Session: " + kSession + "\r\n";
  // The JSON text is 16 characters long, so 16,777,201 spaces bring the body to 16,777,217 bytes,
  // one above the cap. Spaces after a JSON value are valid, which leaves the size as the only
  // reason for the refusal.
  const std::string body = R"({"theme":"dark"})" + std::string(16 * 1024 * 1024 + 1 - 16, ' ');
  ASSERT_EQ(body.size(), kBodyCap + 1);
  const RawResponse tooLarge = request("POST", "/api/ui/theme", headers, body);
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_EQ(tooLarge.body, failure("invalid_json"));
}

// The page has to load without a token because it is what carries the token to the browser: the
// session is found in a content attribute of the served HTML.
TEST_F(FrontTest, PageAndPicturesNeedNoTokenAndOtherPathsAre404) {
  const RawResponse page = request("GET", "/", "Host: 127.0.0.1:8097\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.at("cache-control"), "no-store");
  EXPECT_TRUE(isManagerPage(page.body));
  EXPECT_NE(page.body.find("<title>Corvel Manager</title>"), std::string::npos);
  EXPECT_NE(page.body.find("content=\"" + kSession + "\""), std::string::npos);
  // No double brace may be left, so every placeholder of that form has been filled in.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  for (std::string_view section : {"page-source", "page-prepare", "page-settings"}) {
    EXPECT_NE(page.body.find("id=\"" + std::string(section) + "\""), std::string::npos);
  }

  // Each inline script of the page as served runs by its digest, and no other script may.
  const std::string policy = page.headers.at("content-security-policy");
  // Rebuilds the list of digests from the page as received. A browser hashes the exact text
  // between the tags, so a script changed after its digest was taken would be blocked.
  std::string allowed;
  for (std::size_t open = page.body.find("<script>"); open != std::string::npos;
       open = page.body.find("<script>", open + 1)) {
    const std::size_t start = open + std::string_view("<script>").size();
    const std::string script = page.body.substr(start, page.body.find("</script>", start) - start);
    allowed += " 'sha256-" + crypto::base64Encode(crypto::sha256(script)) + "'";
  }
  // A page with no inline script would leave the list empty and make the next check meaningless.
  EXPECT_NE(allowed, "");
  // The closing semicolon is part of the match: the directive must hold these digests in page
  // order and nothing after them.
  EXPECT_NE(policy.find("script-src" + allowed + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("img-src 'self' https: http: data:;"), std::string::npos) << policy;

  // Saved after the first page was served, so the theme has to be read again for each page and not
  // once at start.
  ASSERT_TRUE(manager.themes.save("dark"));
  EXPECT_NE(request("GET", "/index.html", "Host: localhost\r\n").body.find("data-theme=\"dark\""),
            std::string::npos);

  for (std::string_view path : {"/favicon.ico", "/scanlume-manager.ico"}) {
    const RawResponse icon = request("GET", path, "Host: localhost\r\n");
    EXPECT_EQ(icon.headers.at("content-type"), "image/x-icon");
    EXPECT_EQ(icon.body, managerIcon());
  }
  const RawResponse image = request("GET", "/scanlume-manager.png", "Host: localhost\r\n");
  EXPECT_EQ(image.headers.at("content-type"), "image/png");
  EXPECT_EQ(image.headers.at("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(image.body, managerImage());

  // "/api" lacks the final slash of the proxy's "/api/" route, so it is an unknown path like
  // "/other" and gets a 404, not the guard's 401.
  for (std::string_view path : {"/other", "/api"}) {
    const RawResponse missing = request("GET", path, "Host: localhost\r\n");
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.headers.at("x-frame-options"), "DENY");
  }
}

// The page needs no token but does contain one, so the host check is what keeps it from being read
// under a foreign name. Nine hosts on three paths make 27 requests.
TEST_F(FrontTest, ThePageAnswersOnlyToALoopbackHost) {
  const std::pair<std::string_view, int> cases[] = {
      {"Host: 127.0.0.1:8097\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: [::1]:8097\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:8097\r\n", 403},
      {"Host: 127.0.0.1.evil.example:8097\r\n", 403},
      {"Host: 127.0.0.1:8097@evil.example\r\n", 403},
      {"Host: 127.0.0.1:abc\r\n", 403},
      {"Host: 192.168.1.5:8097\r\n", 403},
  };
  for (const auto& [headers, status] : cases) {
    for (std::string_view path : {"/", "/index.html", "/scanlume-manager.png"}) {
      const RawResponse reply = request("GET", path, headers);
      EXPECT_EQ(reply.status, status) << path << " " << headers;
      if (status == 403) {
        EXPECT_EQ(reply.body, failure("local_host_required")) << path << " " << headers;
      }
    }
  }
}

TEST_F(FrontTest, PicturesHaveTheirFormats) {
  const std::string_view icon = managerIcon();
  // Stops the test before the reads below could go past the end of the data.
  ASSERT_GE(icon.size(), 6u);
  // The length is given because the text starts with a zero byte; without it the view would end
  // there and be empty.
  EXPECT_EQ(icon.substr(0, 4), std::string_view("\0\0\1\0", 4));
  EXPECT_EQ(static_cast<unsigned char>(icon[4]), 7);  // seven images
  EXPECT_TRUE(managerImage().starts_with("\x89PNG"));
}

// The log is checked in two steps: first that successful polls leave no "HTTP " entry at all, then
// that a change and a refusal each leave one.
TEST_F(FrontTest, AccessLogKeepsFailuresAndChangesButNotPolls) {
  const std::string session = "Host: 127.0.0.1\r\nX-Corvel-Manager-Session: " + kSession + "\r\n";
  // The job has to exist here, otherwise the poll below would be passed to the core and end as a
  // 404.
  auto job = manager.jobs.add("job-1", "start");
  EXPECT_EQ(request("GET", "/api/ui/theme", session).status, 200);
  // A POST that succeeds and still stays out of the log, so the method alone does not decide what
  // is kept.
  EXPECT_EQ(request("POST", "/api/job?id=job-1", session).status, 200);
  EXPECT_EQ(events().find("HTTP "), std::string::npos) << events();

  EXPECT_EQ(request("POST", "/api/ui/theme", session, R"({"theme":"light"})").status, 200);
  EXPECT_EQ(request("GET", "/api/job?id=job-1", "Host: 127.0.0.1\r\n").status, 401);
  const std::string log = events();
  EXPECT_NE(log.find("HTTP POST /api/ui/theme -> 200 ("), std::string::npos) << log;
  // The entry shows the path without its query: id=job-1 was sent but does not appear before the
  // arrow.
  EXPECT_NE(log.find("HTTP GET /api/job -> 401 ("), std::string::npos) << log;
}

// Each room's routes sit behind the guard: without the session a 401, with it the route's own
// answer.
TEST_F(FrontTest, EveryRoomsRoutesAnswerBehindTheGuard) {
  struct Row {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    int status;         // with the session; 0: only the refusal is checked here
    std::string reply;  // the whole body, or a part of it when `whole` is false
    bool whole = true;
  };
  // Each row picks a request that its route can answer by itself. For example, serial=%20 is a
  // single space and counts as no device chosen, and PUT on /api/source is refused before the core
  // is asked.
  const Row rows[] = {
      // The core names no central service: the view is the autonomous one.
      {"GET", "/api/fleet/status", "", 200, "\"autonomous\":true", false},
      {"GET", "/api/fleet/client-update/stop", "", 405, failure("method not allowed")},
      {"GET", "/api/device/name", "", 405, failure("method not allowed")},
      {"GET", "/api/device/probe-v2?serial=%20", "", 400, failure("устройство не выбрано")},
      {"GET", "/api/delivery/status", "", 200, "\"active\":false", false},
      {"PUT", "/api/source", "{}", 405, failure("method not allowed")},
      {"POST", "/api/components/sync", "", 0, ""},
      {"GET", "/api/manager-update/status", "", 200,
       R"({"ok":true,"update":{"running":false,"phase":"","updated_at_unix":0}})"
       "\n"},
  };
  const std::string session = "X-Corvel-Manager-Session: " + kSession + "\r\n";
  for (const Row& row : rows) {
    const RawResponse refused = request(row.method, row.path, "Host: 127.0.0.1\r\n", row.body);
    EXPECT_EQ(refused.status, 401) << row.path;
    EXPECT_EQ(refused.body, failure("local_session_required")) << row.path;
    // The component sync stops here, so its row tests the guard without starting a sync.
    if (row.status == 0) continue;
    const RawResponse reply =
        request(row.method, row.path, "Host: 127.0.0.1\r\n" + session, row.body);
    EXPECT_EQ(reply.status, row.status) << row.path;
    if (row.whole) {
      EXPECT_EQ(reply.body, row.reply) << row.path;
    } else {
      EXPECT_NE(reply.body.find(row.reply), std::string::npos) << row.path << ": " << reply.body;
    }
  }
}

}  // namespace
}  // namespace scanlume::manager

namespace scanlume::manager {
namespace {

// Follows a sync from end to end: the core's status names the central service, the manager fetches
// the published client from there, and the package lands in the folder that the core and manager
// share.
TEST_F(FrontTest, TheComponentSyncFetchesWhatTheCentralServicePublishes) {
  auto central = fakecentral::ManagerApi::start().value();
  central->components().publish("client", "Scanlume Client", "9.9", "client apk");
  // The address travels in connector.central_url of the core's status; it must be set before the
  // sync is requested.
  core.setReply(
      "/api/status", 200,
      json::Value::object(
          {{"ok", true}, {"connector", json::Value::object({{"central_url", central->url()}})}}));
  core.setReply("/api/config", 200, json::Value::object({{"ok", true}}));
  const std::string headers =
      "Host: 127.0.0.1:8097\r\nX-Corvel-Manager-Session: " + kSession + "\r\n";
  const RawResponse synced = request("POST", "/api/components/sync", headers);
  EXPECT_EQ(synced.status, 200) << synced.body;
  // A missing file reads as an empty string and fails the comparison, so this covers both the
  // file's name and its content.
  EXPECT_EQ(files::readFile(folder.packages() / "ScanlumeClient_custom.apk").value_or(""),
            "client apk");
}

}  // namespace
}  // namespace scanlume::manager
