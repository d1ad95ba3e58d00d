/*
 * Tests the device page's routes over real connections, and the embedded web files against their
 * sources on disk. The fixture starts a server for each test; send() makes one request on a
 * connection of its own, and login() posts a PIN body through it. Tests steer the login from
 * outside, through config.json, an environment variable and a manual clock, while the server keeps
 * running. Failed PINs add up in the fixture's limiter across requests, so a test with several
 * logins has to allow for the count or clear it. The file tests need no server.
 */
#include "cmd/connector/web/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "cmd/connector/web/web_files.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/test_support.h"

namespace scanlume::web {
namespace {

using httpserver::testing::RawConnection;
using httpserver::testing::RawResponse;
using std::chrono::seconds;

// The page's routes on a loopback port over a data folder of their own, with the connector's
// PIN limits on a clock the test moves.
class WebRoutesTest : public runtimecfg::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The default PIN is bound to a variable of the test's own, so a SCANLUME_ADMIN_PIN set on the
    // developer's machine cannot change the results.
    registerWebRoutes(router_, {.config = &configStore_,
                                .pinLimiter = &limiter_,
                                .clock = &clock_,
                                .defaultAdminPin = {"SCANLUME_WEB_TEST_ADMIN_PIN", "5807"}});
    // Port 0 lets the system pick a free port, which send() asks the server for.
    auto server = httpserver::Server::listen({.address = "0.0.0.0:0"}, router_.handler());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }
  // The environment belongs to the whole process, so a PIN left in it would reach the tests that
  // run later.
  void TearDown() override {
    ::unsetenv("SCANLUME_WEB_TEST_ADMIN_PIN");
    DataDirTest::TearDown();
  }

  // The sender's address is what the limiter counts by; a second loopback address therefore acts
  // as a second client.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view from = "127.0.0.1") {
    RawConnection connection(server_->port(), from);
    connection.send(httpserver::testing::requestBytes({.method = std::string(method),
                                                       .target = std::string(target),
                                                       .host = "terminal",
                                                       .body = std::string(body)}));
    // A HEAD reply carries no body even when it declares a length, so the reader has to be told
    // not to expect one.
    return connection.read(method == "HEAD");
  }

  RawResponse login(std::string_view body, std::string_view from = "127.0.0.1") {
    return send("POST", "/api/admin/login", body, from);
  }

  // The text is spliced in unescaped and must be valid JSON itself, such as {"admin_pin": "2468"}.
  void writeSettings(std::string_view settingsJSON) {
    put("config.json",
        R"({"bundle": {"payload": {"settings": )" + std::string(settingsJSON) + "}}}");
  }

  // Members are destroyed in reverse order: server_ goes first, while the limiter and clock its
  // handlers point to still exist. Keep it declared last.
  httpserver::Router router_;
  httpserver::FailureLimiter limiter_{8, seconds(300), seconds(300)};
  // Time moves only through advance(), which lets a test expect an exact Retry-After.
  clock::ManualClock clock_;
  std::unique_ptr<httpserver::Server> server_;
};

// An absent header reads as empty text, so a case can expect "" for a reply that must not carry
// it. Names are looked up as given; the tests use lower case.
std::string header(const RawResponse& response, const std::string& name) {
  auto found = response.headers.find(name);
  return found == response.headers.end() ? "" : found->second;
}

// A body that is not JSON, or has no text under "detail", gives an empty string, so a wrong reply
// fails the comparison instead of dereferencing null.
std::string detail(const RawResponse& response) {
  auto body = json::parse(response.body);
  const json::Value* value = body ? body->find("detail") : nullptr;
  return value && value->isString() ? value->asString() : "";
}

// The page answers any method, hence the POST case. The manifest has two addresses for one file.
// "/static/" and "/static/icons" name folders, which are not files of the set, and
// "/web/index.html" fails because only "static/" paths are mapped into it.
TEST_F(WebRoutesTest, ServesThePageItsFilesAndTheManifestWithTheirCaching) {
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view file;  // what the body must be; empty: not checked
    std::string_view type;
    std::string_view cache;
  } cases[] = {
      {"GET", "/sl", 200, "web/index.html", "text/html; charset=utf-8", "no-store"},
      {"POST", "/sl", 200, "web/index.html", "text/html; charset=utf-8", "no-store"},
      {"GET", "/", 200, "web/index.html", "text/html; charset=utf-8", "no-store"},
      {"GET", "/static/app.js?v=114148-v6", 200, "web/static/app.js",
       "text/javascript; charset=utf-8", "public,max-age=3600"},
      {"GET", "/static/style.css", 200, "web/static/style.css", "text/css; charset=utf-8",
       "public,max-age=3600"},
      {"GET", "/static/cc600-renderer.css?v=114148-v6", 200, "web/static/cc600-renderer.css",
       "text/css; charset=utf-8", "public,max-age=3600"},
      {"GET", "/static/icons/icon-512.png", 200, "web/static/icons/icon-512.png", "image/png",
       "public,max-age=3600"},
      {"GET", "/manifest.webmanifest", 200, "web/static/manifest.webmanifest",
       "application/manifest+json", "public,max-age=3600"},
      {"GET", "/static/manifest.webmanifest", 200, "web/static/manifest.webmanifest",
       "application/manifest+json", "public,max-age=3600"},
      {"GET", "/sl/", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/index.html", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/static/", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/static/missing.js", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/static/icons", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/web/index.html", 404, "", "text/plain; charset=utf-8", ""},
      {"GET", "/admin", 404, "", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const RawResponse response = send(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "content-type"), c.type);
    EXPECT_EQ(header(response, "cache-control"), c.cache);
    if (!c.file.empty()) {
      // The fallback text makes a file missing from the set a failed comparison rather than a read
      // of an empty optional.
      EXPECT_EQ(response.body, webFile(c.file).value_or("(missing)"));
    }
    if (c.status == 404) {
      EXPECT_EQ(response.body, "404 page not found\n");
    }
  }
}

std::string sourceFile(std::string_view relative) {
  // Binary mode keeps line endings and picture bytes as they are on disk. A file that cannot be
  // opened yields an empty string, which the callers check for.
  std::ifstream in(std::string(SCANLUME_WEB_SOURCE_DIR) + "/" + std::string(relative),
                   std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  return source.str();
}

// A source as it is served: in a script, each line "/* include: <path> */" gives way to the
// part at that path.
std::string servedForm(std::string_view relative) {
  std::string text = sourceFile(relative);
  if (!relative.ends_with(".js")) return text;
  constexpr std::string_view kOpen = "/* include: ", kClose = " */\n";
  for (std::size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    const std::size_t end = text.find(kClose, at);
    const std::string part = text.substr(at + kOpen.size(), end - at - kOpen.size());
    const std::string content = sourceFile(part);
    EXPECT_FALSE(content.empty()) << part;
    text.replace(at, end + kClose.size() - at, content);
    // The search resumes behind the inserted part, so a marker inside a part is not expanded.
    at += content.size();
  }
  return text;
}

// The build must carry every file byte for byte, pictures included, and the script whole, its
// parts in order.
TEST(WebFilesTest, EmbeddedFilesEqualTheirSources) {
  // An empty set would let the loop below pass without comparing anything.
  ASSERT_FALSE(embeddedWebFiles().empty());
  for (const WebFile& file : embeddedWebFiles()) {
    // Embedded paths begin with "web/", while the source folder is already that level.
    const std::string_view relative = file.path.substr(std::string_view("web/").size());
    const std::string source = servedForm(relative);
    EXPECT_FALSE(source.empty()) << relative;
    // Compared as a plain condition, so a mismatch reports the path and does not print two whole
    // files, some of them binary.
    EXPECT_TRUE(source == file.content) << relative;
  }
  // A marker nested in a part would stand unexpanded in servedForm's text as well, and the
  // comparison above could then pass; this search catches it.
  EXPECT_EQ(webFile("web/static/app.js")->find("/* include: "), std::string_view::npos);
}

// Lookup takes the stored path literally: "web/./index.html" would reach the page on a file
// system, but must find nothing here.
TEST(WebFilesTest, PathsWithDotElementsOrOutsideTheSetFindNothing) {
  EXPECT_TRUE(webFile("web/static/app.js"));
  for (std::string_view path : {"web/static/../index.html", "web/./index.html", "web//index.html",
                                "/web/index.html", "web/static/app.js/", "static/app.js", ""}) {
    EXPECT_FALSE(webFile(path)) << path;
  }
}

TEST_F(WebRoutesTest, ManifestNamesTheAppAndItsIcons) {
  auto manifest = json::parse(send("GET", "/manifest.webmanifest").body);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->find("start_url")->asString(), "/sl");
  EXPECT_EQ(manifest->find("short_name")->asString(), "Сканлюм");
  const json::Value* icons = manifest->find("icons");
  ASSERT_TRUE(icons && icons->isArray());
  for (const json::Value& icon : icons->asArray()) {
    // Each icon is fetched from the address the manifest gives, so one that points outside the
    // served files fails here.
    const RawResponse picture = send("GET", icon.find("src")->asString());
    EXPECT_EQ(picture.status, 200) << icon.find("src")->asString();
    // The PNG's own width must match the size the manifest promises.
    ASSERT_GT(picture.body.size(), 24u);
    // Without the cast, a byte above 127 could turn negative where char is signed; a width of 192
    // has such a byte.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(picture.body[i]); };
    // A PNG holds its width as four bytes from offset 16, highest first: 0, 0, 2, 0 gives 2 << 8 =
    // 512, compared as "512x512".
    const unsigned width = byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(width), icon.find("sizes")->asString());
  }
}

// The PIN must be a JSON string inside an object: the number 5807 and the array are refused as
// bad_json even though they hold the right digits.
TEST_F(WebRoutesTest, LoginChecksMethodAndBodyBeforeThePin) {
  // The PIN comes early, but the object closes only after 9000 filler characters, beyond the 8192
  // bytes the handler reads, so the parser sees it cut off.
  const std::string late = R"({"pin": "5807", "pad": ")" + std::string(9000, 'x') + "\"}";
  struct Case {
    std::string_view method;
    std::string body;
    int status;
    std::string_view detail;
  } cases[] = {
      {"GET", "", 405, "method_not_allowed"},
      {"PUT", R"({"pin": "5807"})", 405, "method_not_allowed"},
      {"POST", "", 400, "bad_json"},
      {"POST", "{\"pin\": ", 400, "bad_json"},
      {"POST", R"({"pin": 5807})", 400, "bad_json"},
      {"POST", R"(["5807"])", 400, "bad_json"},
      {"POST", late, 400, "bad_json"},
  };
  // Far more refusals than the limit: none of them may count as a failed PIN.
  for (int round = 0; round < 2; ++round) {
    // The five POST cases alone make 10 refusals over two rounds, against a limit of 8. If they
    // counted, later cases and the login after the loop would get 429.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 40));
      const RawResponse response = send(c.method, "/api/admin/login", c.body);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(detail(response), c.detail);
      EXPECT_EQ(header(response, "content-type"), "application/json; charset=utf-8");
    }
  }
  // One request covers three tolerances: blanks around the PIN are trimmed, an unknown member is
  // ignored, and so is text after the object.
  const RawResponse accepted = login(R"({"pin": " 5807 ", "name": "x"} trailing data)");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{\"ok\":true,\"token\":\"shop-keeper\"}\n");
}

// The entered PIN is trimmed but the setting is not, so a setting of " 1234 " matches neither
// "1234" nor " 1234 ". A null or empty setting falls back to the default, and a number is compared
// by its printed digits.
TEST_F(WebRoutesTest, ExpectedPinComesFromTheBundleElseTheDefaultSetting) {
  struct Case {
    std::string_view name;
    std::string settings;  // empty: no config.json at all
    std::string environment;
    std::string_view pin;
    int status;
  } cases[] = {
      {"no configuration", "", "", "5807", 200},
      {"unreadable configuration", "{", "", "5807", 200},
      {"bundle without admin_pin", R"({"store_name": "x"})", "", "5807", 200},
      {"admin_pin null", R"({"admin_pin": null})", "", "5807", 200},
      {"admin_pin empty", R"({"admin_pin": ""})", "", "5807", 200},
      {"admin_pin text", R"({"admin_pin": "2468"})", "", "2468", 200},
      {"default no longer works", R"({"admin_pin": "2468"})", "", "5807", 403},
      {"admin_pin number", R"({"admin_pin": 1234})", "", "1234", 200},
      {"number replaces default", R"({"admin_pin": 1234})", "", "5807", 403},
      {"padded setting never matches", R"({"admin_pin": " 1234 "})", "", "1234", 403},
      {"padded setting, padded pin", R"({"admin_pin": " 1234 "})", "", " 1234 ", 403},
      {"prefix of the pin", R"({"admin_pin": "2468"})", "", "246", 403},
      {"default overridden", "", "9999", "9999", 200},
      {"overridden default refuses 5807", "", "9999", "5807", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so that a case without settings does not run on the file of the case before
    // it.
    std::filesystem::remove(path("config.json"));
    // A lone brace replaces the entire file; passed through writeSettings it would only be a
    // broken part of it.
    if (c.settings == "{") {
      put("config.json", "{");
    } else if (!c.settings.empty()) {
      writeSettings(c.settings);
    }
    if (c.environment.empty()) {
      ::unsetenv("SCANLUME_WEB_TEST_ADMIN_PIN");
    } else {
      ::setenv("SCANLUME_WEB_TEST_ADMIN_PIN", c.environment.c_str(), 1);
    }
    const RawResponse response = login(R"({"pin": ")" + std::string(c.pin) + "\"}");
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(detail(response), "bad_pin");
    }
    // A refused case leaves a failure on the address; clearing it keeps the cases independent of
    // their order and number.
    limiter_.clear("127.0.0.1");
  }
}

TEST_F(WebRoutesTest, EightWrongPinsBlockOneAddressForFiveMinutes) {
  // Seven failures and a success: the count starts again.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login(R"({"pin": "0000"})").status, 403);
  // Had this success not cleared the count, the first wrong PIN of the next loop would already be
  // the eighth and start the block.
  EXPECT_EQ(login(R"({"pin": "5807"})").status, 200);

  for (int i = 1; i <= 8; ++i) {
    const RawResponse response = login(R"({"pin": "0000"})");
    EXPECT_EQ(response.status, 403) << i;
    // The eighth failure is still answered 403, because the handler had let it through before
    // counting it. It only adds the waiting time; 429 starts with the next request.
    EXPECT_EQ(response.headers.contains("retry-after"), i == 8) << i;
    if (i == 8) {
      EXPECT_EQ(header(response, "retry-after"), "300");
    }
  }
  // 100 of the 300 seconds have passed, so 200 remain, and even the right PIN is refused without
  // being looked at.
  clock_.advance(seconds(100));
  const RawResponse blocked = login(R"({"pin": "5807"})");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(detail(blocked), "too_many_pin_attempts");
  EXPECT_EQ(header(blocked, "retry-after"), "200");
  // Even a malformed request is refused while the block lasts.
  EXPECT_EQ(login("").status, 429);

  EXPECT_EQ(login(R"({"pin": "5807"})", "127.0.0.2").status, 200);

  // 100 + 200 seconds is exactly the block's length: it ends at 300, not after it, and the
  // attempts refused meanwhile have not prolonged it.
  clock_.advance(seconds(200));
  EXPECT_EQ(login(R"({"pin": "5807"})").status, 200);
}

}  // namespace
}  // namespace scanlume::web
