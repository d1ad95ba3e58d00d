/*
 * Drives the terminal routes over real HTTP on a loopback port, or straight through the router
 * where the caller's address matters. The fixture joins the registry, the configuration, the
 * pending list and the bootstrap codes in a temporary folder under one manual clock, so a test
 * decides how much time passes. Requests go through call and its shorthands and come back as an
 * Answer; the tests then compare the reply with the records and files left behind. UpdateFileTest
 * adds a peer that plays the central service for the app download.
 */
#include "cmd/connector/terminals/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "cmd/connector/terminals/network_code.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"

namespace scanlume::terminals {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using testing::Answer;

// The connector's terminal routes on a loopback port, over a data folder of their own, with a
// clock the test moves.
class TerminalRoutesTest : public ::testing::Test {
 protected:
  // The configuration is on disk before the server starts, because the device code 6203 and the
  // store's id and name that the tests expect in replies come from it.
  void SetUp() override {
    writeConfig(json::Object{});
    TerminalContext context;
    context.dataDir = data.path();
    context.config = &configStore;
    context.devices = &registry;
    context.pending = &pending;
    context.bootstraps = &bootstraps;
    context.runtimeSync = [this] { ++syncRuns; };
    // Long enough for a loaded machine under ThreadSanitizer; only the stalled download waits it.
    context.updateFile = {.timeout = std::chrono::seconds(2), .maxBytes = 1000};
    registerTerminalRoutes(router, std::move(context));
    auto server = httpserver::Server::listen({}, router.handler());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }

  // Replaces the whole config.json, so settings from an earlier call are gone, while the device
  // code and the store stay the same. Tests may call it again while the server runs.
  void writeConfig(json::Object settings) {
    json::Value config = json::Value::object(
        {{"local_device_code", "6203"},
         {"bundle",
          json::Value::object({{"payload", json::Value::object({{"store_id", 42},
                                                                {"store_name", "Магазин"},
                                                                {"settings", settings}})}})}});
    ASSERT_TRUE(files::writeFileAtomic(data.path() / "config.json", json::write(config), 0600));
  }

  Answer call(std::string method, std::string_view path, std::string body = {},
              std::string_view token = {}) {
    return testing::callRoute(client, server_->address(), std::move(method), path, std::move(body),
                              token);
  }
  Answer post(std::string_view path, const json::Value& body, std::string_view token = {}) {
    return call("POST", path, json::write(body), token);
  }

  Answer activate(std::string_view deviceID) {
    return post("/api/local/device/activate", json::Value::object({{"device_id", deviceID}}));
  }
  Answer exchange(std::string_view code, std::string_view deviceID) {
    return post("/api/device/bootstrap/exchange",
                json::Value::object({{"bootstrap_code", code}, {"device_id", deviceID}}));
  }
  Answer auth(std::string_view code, std::string_view deviceID, std::string_view appVersion = "") {
    return post("/api/device/auth",
                json::Value::object(
                    {{"code", code}, {"device_id", deviceID}, {"app_version", appVersion}}));
  }

  // A request as it would come from another computer, straight to the router.
  testing::RecordingWriter fromLAN(std::string method, std::string_view path) {
    httpserver::Request request(std::move(method), std::string(path), "{}");
    // The address and the Host are both set by hand to those of a local network. A request through
    // the test's client would arrive from loopback instead.
    request.remoteAddress = "192.168.1.10:40000";
    request.headers.set("Host", "192.168.1.2:8096");
    testing::RecordingWriter w;
    router.serve(request, w);
    return w;
  }

  DeviceRecord onlyRecord() { return testing::onlyRecord(registry); }

  // The order of these members matters. The folder comes first because the stores take their paths
  // from it, and it is destroyed last. The server comes after the router and the stores, so it
  // goes before the objects its handlers use.
  testing::TempDir data;
  clock::ManualClock clock;
  DeviceRegistry registry{data.path() / "devices.json", clock};
  runtimecfg::ConfigStore configStore{data.path(), clock};
  PendingDevices pending{data.path() / "pending-devices.json"};
  BootstrapStore bootstraps{data.path() / "bootstraps.json"};
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server_;
  httpclient::Client client;
  // Atomic because the callback raises it while a request is being served, away from the thread
  // that reads it in the test.
  std::atomic<int> syncRuns = 0;
};

// Follows one terminal from activation through the exchange to its first request with the token.
// The token from the exchange must be the one activation already returned, so both sides hold the
// same key to the same record.
TEST_F(TerminalRoutesTest, ActivationGivesACodeThatTradesForTheTokenOnce) {
  const Answer activated = activate("cc600-agent-abc123");
  ASSERT_EQ(activated.status, 200) << json::write(activated.body);
  EXPECT_EQ(syncRuns, 1);
  EXPECT_EQ(activated.text("agent_code"), "6203");
  EXPECT_EQ(activated.member("bootstrap_expires_sec"), json::Value(300));
  const std::string code = activated.text("bootstrap_code");
  const std::string token = activated.text("device_token");
  ASSERT_EQ(code.size(), 43u);
  ASSERT_EQ(token.size(), 43u);
  const json::Value& device = activated.member("device");
  EXPECT_EQ(device.find("token")->asString(), token);
  EXPECT_EQ(device.find("name")->asString(), "Сканлюм");
  EXPECT_EQ(device.find("device_type")->asString(), "cc600");

  // Only the code's digest is on file.
  auto codes = files::readFile(data.path() / "bootstraps.json");
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->find(code), std::string::npos);
  EXPECT_NE(codes->find(crypto::sha256Hex(code)), std::string::npos);

  // The refused attempt must not use the code up: the next exchange sends the same code with the
  // right id and succeeds.
  EXPECT_EQ(exchange(code, "CC600-AGENT-ABC123").status, 403);  // exact id only

  // Spaces around the code are trimmed before it is looked up, unlike the case of the id, which
  // has to match.
  const Answer exchanged = exchange(" " + code + " ", "cc600-agent-abc123");
  ASSERT_EQ(exchanged.status, 200);
  EXPECT_EQ(exchanged.text("token"), token);
  EXPECT_EQ(json::write(exchanged.member("store")), R"({"id":42,"name":"Магазин"})");
  // The exchange leaves its time on the record, taken from the registry's clock, which has not
  // moved since the activation.
  EXPECT_EQ(onlyRecord().client_bootstrap_at, registry.nowUnix());

  const Answer again = exchange(code, "cc600-agent-abc123");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.text("detail"), "bootstrap_expired_or_mismatch");

  const Answer renamed = call("POST", "/api/device/name", R"({"name":"  Касса 2 "})", token);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.text("name"), "Касса 2");
  EXPECT_EQ(onlyRecord().name, "Касса 2");
  // A name of spaces is empty after trimming and is refused, though the same trimming turned the
  // name before it into a valid one.
  EXPECT_EQ(call("POST", "/api/device/name", R"({"name":" "})", token).text("detail"),
            "empty_name");
}

// A second activation finds the existing record, so the token stays, and adds a new code beside
// the old one instead of replacing it.
TEST_F(TerminalRoutesTest, ActivatingAgainKeepsTheTokenAndEveryLiveCode) {
  const Answer first = activate("cc600-agent-1");
  const Answer second = activate("cc600-agent-1");
  EXPECT_EQ(first.text("device_token"), second.text("device_token"));
  EXPECT_EQ(exchange(first.text("bootstrap_code"), "cc600-agent-1").status, 200);
  // The second code was issued at 0 s and is traded at exactly 300 s, which still counts. The
  // third is issued at 300 s and tried at 601 s, one second past its life.
  clock.advance(seconds(300));  // still live in its last second
  EXPECT_EQ(exchange(second.text("bootstrap_code"), "cc600-agent-1").status, 200);

  const Answer third = activate("cc600-agent-1");
  clock.advance(seconds(301));
  EXPECT_EQ(exchange(third.text("bootstrap_code"), "cc600-agent-1").status, 403);
}

// A code issued while the clock ran a year ahead lives its five minutes like any other, not
// the year its stored end says; a store that knows only the file (after a restart) takes that
// end for a wrong clock's. A terminal last seen then is not online.
TEST_F(TerminalRoutesTest, ACodeIssuedAndAContactMadeUnderAClockThatRanAheadDoNotOutliveTheirTime) {
  const clock::SystemTime real = clock.now();
  // setNow stands for a wrong wall clock and advance for time that really passes. The code's
  // stored end is now a year and five minutes after the real time.
  clock.setNow(real + std::chrono::hours(24 * 365));
  const Answer ahead = activate("cc600-agent-1");
  clock.setNow(real);
  {
    // A second store on the same file has no memory of when the code was issued, which is the
    // state after a restart. The scope releases its lock before the requests go on.
    BootstrapStore restarted(data.path() / "bootstraps.json");
    auto held = restarted.lock();
    EXPECT_TRUE(loadBootstraps(held, registry.nowUnix(), clock.steadyNow()).empty());
  }
  EXPECT_EQ(
      json::write(post("/api/local/device/vnc",
                       json::Value::object({{"device_id", "cc600-agent-1"}, {"enabled", true}}))
                      .body),
      R"({"ok":true,"online":false,"enabled":true})");
  // The first store does remember the issue, so the code ends 301 seconds of passed time later,
  // although its stored end is still almost a year off.
  clock.advance(seconds(301));
  EXPECT_EQ(exchange(ahead.text("bootstrap_code"), "cc600-agent-1").status, 403);
  // A code issued after the clock was put right works as usual, so the earlier wrong time leaves
  // nothing behind that blocks the terminal.
  const Answer now = activate("cc600-agent-1");
  EXPECT_EQ(exchange(now.text("bootstrap_code"), "cc600-agent-1").status, 200);
}

// A step back of a few seconds, as the time service makes at boot: the codes issued just before
// it trade for the token, during the step and after the clock came back, and the terminal's
// streak goes on.
TEST_F(TerminalRoutesTest, ASmallStepBackOfTheClockVoidsNoCodeAndEndsNoStreak) {
  const Answer first = activate("cc600-agent-1");
  const std::int64_t streak = onlyRecord().online_since_at;
  clock.advance(seconds(60));
  const Answer second = activate("cc600-agent-1");
  const Answer third = activate("cc600-agent-1");
  // Counted from the first activation, the second and third codes are issued at 60 s, the clock
  // then falls to 56 s and is put to 61 s at the end. During the step the two codes and the last
  // contact thus lie four seconds in the future.
  const clock::SystemTime real = clock.now() + seconds(1);
  clock.setNow(real - seconds(5));
  EXPECT_EQ(exchange(first.text("bootstrap_code"), "cc600-agent-1").status, 200);
  EXPECT_EQ(exchange(second.text("bootstrap_code"), "cc600-agent-1").status, 200);
  EXPECT_EQ(onlyRecord().online_since_at, streak);
  // The last contact may be a few seconds ahead of the clock and the terminal still counts as
  // online, unlike the contact a year ahead in the test above.
  EXPECT_EQ(
      json::write(post("/api/local/device/vnc",
                       json::Value::object({{"device_id", "cc600-agent-1"}, {"enabled", true}}))
                      .body),
      R"({"ok":true,"online":true,"enabled":true})");
  clock.setNow(real);
  EXPECT_EQ(exchange(third.text("bootstrap_code"), "cc600-agent-1").status, 200);
  EXPECT_EQ(onlyRecord().online_since_at, streak);
}

// Steps back of the clock, with an exchange attempt (another terminal's code, refused) or
// another terminal's activation after each, both of which rewrite the codes' file, and the
// clock put right or not: the code lives its five minutes all the same.
TEST_F(TerminalRoutesTest, StepsBackAndForwardOfTheClockVoidNoCode) {
  struct Case {
    const char* name;
    // The steps back add up: 240 and then 480 seconds leave the clock 720 seconds behind the time
    // of issue, more than twice a code's life.
    std::vector<std::chrono::seconds> steps;
    bool putRight;
    bool activationBetween;
  };
  const Case cases[] = {
      {"4:50 back, put right", {seconds(290)}, true, true},
      {"4:50 back, put right, no one between", {seconds(290)}, true, false},
      {"4 and 4 minutes back", {seconds(240), seconds(240)}, false, false},
      {"4 and 8 minutes back", {seconds(240), seconds(480)}, false, true},
      {"4 and 8 minutes back, put right", {seconds(240), seconds(480)}, true, true},
  };
  int terminal = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal of its own for each case, because the clock is not reset between cases and codes
    // of earlier ones may still be on file.
    const std::string id = "cc600-agent-" + std::to_string(++terminal);
    const Answer activated = activate(id);
    const clock::SystemTime issued = clock.now();
    for (const std::chrono::seconds step : c.steps) {
      clock.setNow(clock.now() - step);
      if (c.activationBetween) {
        ASSERT_EQ(activate("cc600-agent-other").status, 200);
      } else {
        EXPECT_EQ(exchange("not-a-code", "cc600-agent-other").status, 403);
      }
    }
    // After this the clock shows the time of issue again, or stays behind it. Either way only the
    // 30 seconds of the advance below have passed for the code, well within its 300.
    if (c.putRight) clock.setNow(issued);
    clock.advance(seconds(30));
    EXPECT_EQ(exchange(activated.text("bootstrap_code"), id).status, 200);
  }
}

// After a restart the store knows only the ends on file, judged as they stand: a step back
// within the tolerance and the clock put right keep a code.
TEST_F(TerminalRoutesTest, AfterARestartACodeIsJudgedByItsEndOnFile) {
  const Answer activated = activate("cc600-agent-1");
  // The file holds digests, so the entry is looked for by the digest of the code and not by the
  // code itself.
  const std::string digest = crypto::sha256Hex(activated.text("bootstrap_code"));
  const clock::SystemTime issued = clock.now();
  BootstrapStore restarted(data.path() / "bootstraps.json");
  // Each look loads the entries and saves them again, as a request would. An entry dropped at one
  // clock setting would therefore be missing at the next.
  const auto live = [&] {
    auto held = restarted.lock();
    const auto entries = loadBootstraps(held, registry.nowUnix(), clock.steadyNow());
    (void)saveBootstraps(held, entries);
    return std::ranges::any_of(entries, [&](const BootstrapEntry& e) { return e.code == digest; });
  };
  // The end on file is 300 seconds after the issue, so at this setting it lies 590 seconds ahead,
  // more than a fresh code's life, and must still be accepted. The last setting, 301 seconds after
  // the issue, is one second past that end.
  clock.setNow(issued - seconds(290));
  EXPECT_TRUE(live());
  clock.setNow(issued + seconds(30));
  EXPECT_TRUE(live());
  clock.setNow(issued + seconds(301));
  EXPECT_FALSE(live());
}

// The activation is the manager's registration of a terminal it prepared or deployed: the record
// notes it, also one that the terminal's own requests made before, so that it outlives the
// records of made-up ids (an MK500's price check makes records without the manager).
TEST_F(TerminalRoutesTest, ActivationMarksTheRecordAsTheManagers) {
  // A record as a terminal's own requests leave it, put straight into the registry with a token
  // and no activation time.
  DeviceRecord requested;
  requested.token = "made-by-requests";
  requested.device_id = requested.hardware_id = "mk-9";
  requested.device_type = "mk500";
  requested.last_seen_at = 1000;
  testing::addRecord(registry, requested);
  clock.advance(seconds(5));
  const Answer deployed =
      post("/api/local/device/activate",
           json::Value::object(
               {{"device_id", "mk-9"}, {"hardware_id", "mk-9"}, {"device_type", "mk500"}}));
  ASSERT_EQ(deployed.status, 200);
  // The old token in the reply shows that activation took over the existing record and did not
  // make a second one for the same id.
  EXPECT_EQ(deployed.text("device_token"), "made-by-requests");
  EXPECT_EQ(onlyRecord().activated_at, registry.nowUnix());

  // The second terminal is added to the end of the list five seconds later. The first one's time
  // must stay five seconds behind, since activating one terminal may not touch another's mark.
  clock.advance(seconds(5));
  ASSERT_EQ(activate("cc600-agent-2").status, 200);
  auto list = loadDevicesLocked(registry);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->back().activated_at, registry.nowUnix());
  EXPECT_EQ(list->front().activated_at, registry.nowUnix() - 5);
}

TEST_F(TerminalRoutesTest, ActivationAnswers500WhenItsCodeCannotBeKept) {
  // A directory in the place of the codes' file means no code can be stored there. Activation has
  // to fail then, because the code it handed out could not be traded later.
  ASSERT_TRUE(fs::create_directory(data.path() / "bootstraps.json"));
  const Answer reply = activate("cc600-agent-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.text("detail").empty());
}

TEST_F(TerminalRoutesTest, LoopbackRoutesRefuseOtherComputersFirst) {
  for (std::string_view path :
       {"/api/local/device/activate", "/api/local/device/network", "/api/local/device/vnc"}) {
    // A GET is wrong for these paths too, yet the answer is 403 and not 405, which shows that the
    // caller's address is checked before the method. From loopback the same GET gets the 405.
    const auto w = fromLAN("GET", path);
    EXPECT_EQ(w.statusCode, 403) << path;
    EXPECT_EQ(w.body, "{\"detail\":\"local_only\"}\n");
  }
  EXPECT_EQ(call("GET", "/api/local/device/activate").status, 405);
  EXPECT_EQ(call("POST", "/api/local/device/activate", "{nope").text("detail"), "bad_json");
  // An id of one space is trimmed to nothing and counts as missing.
  EXPECT_EQ(activate(" ").text("detail"), "device_id_required");
}

TEST_F(TerminalRoutesTest, NetworkAndRemoteScreenSwitch) {
  // The terminal is activated with the store- prefix and addressed without it below, so both
  // spellings have to lead to the same record.
  activate("store-cc600-agent-1");
  // Loopback and link-local addresses parse well but are refused like nonsense, since no other
  // computer could reach the terminal by them.
  for (std::string_view ip : {"127.0.0.1", "::1", "fe80::1", "nonsense"}) {
    EXPECT_EQ(post("/api/local/device/network",
                   json::Value::object({{"device_id", "cc600-agent-1"}, {"ip", ip}}))
                  .text("detail"),
              "bad_ip")
        << ip;
  }
  // An unknown terminal gets ok false with the address echoed back, not an error code.
  const Answer unknown = post("/api/local/device/network",
                              json::Value::object({{"device_id", "nobody"}, {"ip", "10.0.0.7"}}));
  EXPECT_EQ(json::write(unknown.body), R"({"ip":"10.0.0.7","ok":false})");
  // The id is matched after trimming and without regard to case. The IPv4-mapped address passes
  // the check and is stored as it was sent.
  const Answer known =
      post("/api/local/device/network",
           json::Value::object({{"device_id", " CC600-AGENT-1 "}, {"ip", "::ffff:192.168.1.20"}}));
  EXPECT_EQ(known.member("ok"), json::Value(true));
  EXPECT_EQ(onlyRecord().ip, "::ffff:192.168.1.20");

  auto vnc = [&](std::string_view id) {
    return json::write(
        post("/api/local/device/vnc", json::Value::object({{"device_id", id}, {"enabled", true}}))
            .body);
  };
  // A terminal is online for less than 90 seconds after its last contact: at 89 it is, at 90 it is
  // not. The switch itself is no contact, or the second call would find one only a second old.
  clock.advance(seconds(89));
  EXPECT_EQ(vnc("cc600-agent-1"), R"({"ok":true,"online":true,"enabled":true})");
  EXPECT_TRUE(onlyRecord().vnc_requested);
  clock.advance(seconds(1));
  EXPECT_EQ(vnc("cc600-agent-1"), R"({"ok":true,"online":false,"enabled":true})");
  EXPECT_EQ(vnc(""), R"({"ok":false,"online":false,"enabled":true})");
}

TEST_F(TerminalRoutesTest, DeviceCodeLoginAndItsLimitOnWrongCodes) {
  activate("store-cc600-agent-7");
  // The right code is not enough for a terminal without a record; the manager has to activate it
  // first.
  EXPECT_EQ(auth("6203", "cc600-agent-8").text("detail"), "manager_activation_required");
  EXPECT_EQ(auth("620", "cc600-agent-7").text("detail"), "bad_device_code");

  const Answer ok = auth(" 6203 ", "CC600-AGENT-7", "2.4.1");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.text("token"), onlyRecord().token);
  // The address on the record is the one the request came from, as the body carries none.
  EXPECT_EQ(onlyRecord().ip, "127.0.0.1");
  EXPECT_EQ(onlyRecord().app_version, "2.4.1");
  EXPECT_EQ(onlyRecord().name, "Сканлюм");

  // The eighth wrong code is still answered 403 but already names the wait. The earlier wrong
  // "620" must have been cleared by the login in between; otherwise the block would start at the
  // seventh and the eighth would get a 429.
  Answer last;
  for (int i = 0; i < 8; ++i) last = auth("0000", "cc600-agent-7");
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(last.headers.get("Retry-After"), "300");
  // While the block lasts the right code is turned away as well. The wait is still the full 300
  // seconds because the clock has not moved.
  const Answer blocked = auth("6203", "cc600-agent-7");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.headers.get("Retry-After"), "300");

  clock.advance(seconds(300));
  const Answer after = auth("6203", "cc600-agent-7");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(onlyRecord().app_version, "");  // an empty version clears the stored one
}

// No terminal-supplied text reaches the registry, or a reply, above its size cap.
TEST_F(TerminalRoutesTest, OversizedTextsAreRefusedWithTheFieldNamed) {
  const std::string token = activate("cc600-agent-1").text("device_token");
  // The registry's bytes are kept to show at the end that none of the refusals wrote to it.
  const std::string before = files::readFile(data.path() / "devices.json").value();
  struct Case {
    std::string path;
    std::string key;
    std::size_t cap;
  };
  const Case cases[] = {
      {"/api/local/device/activate", "device_id", 128},
      {"/api/local/device/activate", "name", 128},
      {"/api/local/device/activate", "device_type", 64},
      {"/api/local/device/activate", "app_version", 64},
      {"/api/local/device/activate", "ip", 64},
      {"/api/local/device/activate", "hardware_id", 128},
      {"/api/local/device/network", "device_id", 128},
      {"/api/local/device/network", "ip", 64},
      {"/api/local/device/vnc", "device_id", 128},
      {"/api/device/bootstrap/exchange", "bootstrap_code", 128},
      {"/api/device/bootstrap/exchange", "device_id", 128},
      {"/api/device/auth", "code", 128},
      {"/api/device/auth", "name", 128},
      {"/api/device/auth", "device_id", 128},
      {"/api/device/auth", "device_type", 64},
      {"/api/device/auth", "app_version", 64},
      {"/api/device/name", "name", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.key);
    // The body starts with a valid id and name, then one field is set one byte over its cap: 65
    // bytes for device_type, for example, which must give device_type_too_long. With the rest in
    // order, the answer can name no other field.
    json::Value body = json::Value::object({{"device_id", "cc600-agent-1"}, {"name", "Касса"}});
    body.asObject().set(c.key, std::string(c.cap + 1, 'x'));
    const Answer refused = post(c.path, body, token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.text("detail"), c.key + "_too_long");
  }
  EXPECT_EQ(files::readFile(data.path() / "devices.json").value(), before);

  // At the cap a text is taken as it is; a name is counted in bytes, not letters.
  ASSERT_EQ(activate(std::string(128, 'i')).status, 200);
  // The letter takes two bytes in UTF-8, so 64 of them make exactly 128. One more x makes 129
  // bytes, which is refused although it is only 65 letters.
  std::string longestName;
  for (int i = 0; i < 64; ++i) longestName += "ё";
  auto rename = [&](const std::string& name) {
    return call("POST", "/api/device/name", json::write(json::Value::object({{"name", name}})),
                token);
  };
  EXPECT_EQ(rename(longestName).status, 200);
  EXPECT_EQ(rename(longestName + "x").text("detail"), "name_too_long");
}

// A guesser with many addresses stays under every per-address limit; the terminal's own limit
// stops it all the same, and leaves the other terminals alone.
TEST_F(TerminalRoutesTest, WrongCodesFromManyAddressesBlockTheTerminal) {
  activate("cc600-agent-1");
  activate("cc600-agent-2");
  // Goes straight to the router so that each attempt can carry an address of its own; through the
  // test's client they would all share the loopback one.
  auto authFrom = [&](std::string address, std::string_view code, std::string_view deviceID) {
    httpserver::Request request(
        "POST", "/api/device/auth",
        json::write(json::Value::object({{"code", code}, {"device_id", deviceID}})));
    request.remoteAddress = std::move(address);
    testing::RecordingWriter w;
    router.serve(request, w);
    return w;
  };
  auto ipv6 = [](int i) { return "[fd00::" + std::to_string(i + 1) + "]:50000"; };

  // Nineteen wrong codes stay one short of the terminal's limit of 20. The codes repeat after ten
  // attempts, so it is attempts that count and not different codes.
  for (int i = 0; i < 19; ++i) {
    const auto w = authFrom(ipv6(i), "000" + std::to_string(i % 10), "cc600-agent-1");
    ASSERT_EQ(w.statusCode, 403) << i;
    EXPECT_EQ(w.headers.get("Retry-After"), "") << i;
  }
  const auto twentieth = authFrom(ipv6(19), "0019", "cc600-agent-1");
  EXPECT_EQ(twentieth.statusCode, 403);
  EXPECT_EQ(twentieth.headers.get("Retry-After"), "3600");

  // Even the right code from an address never seen before waits now.
  const auto blocked = authFrom(ipv6(100), "6203", "CC600-AGENT-1");
  EXPECT_EQ(blocked.statusCode, 429);
  EXPECT_EQ(blocked.body, "{\"detail\":\"too_many_device_code_attempts\"}\n");
  EXPECT_EQ(blocked.headers.get("Retry-After"), "3600");
  EXPECT_EQ(authFrom(ipv6(101), "6203", "cc600-agent-2").statusCode, 200);

  // Of the 3600 seconds, 3540 have passed and 60 are left. The attempts made during the block do
  // not lengthen it, for the right code works one minute later.
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(authFrom(ipv6(102), "6203", "cc600-agent-1").headers.get("Retry-After"), "60");
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(authFrom(ipv6(103), "6203", "cc600-agent-1").statusCode, 200);
  // A login clears the count: one wrong code later is no block.
  const auto after = authFrom(ipv6(104), "0000", "cc600-agent-1");
  EXPECT_EQ(after.statusCode, 403);
  EXPECT_EQ(after.headers.get("Retry-After"), "");
}

TEST_F(TerminalRoutesTest, ANetworkActivationCodeWorksOnce) {
  activate("cc600-agent-3");
  {
    auto held = registry.lock();
    auto list = loadDevices(held);
    ASSERT_TRUE(list);
    DeviceRecord& record = list->front();
    record.network_auth_code_mac = networkCodeMAC(record.token, record.device_id, "481516");
    record.network_auth_code_until = registry.nowUnix() + 300;
    ASSERT_TRUE(saveDevices(held, std::move(*list)));
  }
  EXPECT_EQ(auth("481516", "cc600-agent-3").status, 200);
  // The login wipes the MAC from the record, so the same digits are just a wrong code the next
  // time, although their 300 seconds are not over.
  EXPECT_TRUE(onlyRecord().network_auth_code_mac.empty());
  EXPECT_EQ(auth("481516", "cc600-agent-3").text("detail"), "bad_device_code");
}

TEST_F(TerminalRoutesTest, LogoutRemovesOnlyTheCallersRecord) {
  const std::string token = activate("cc600-agent-1").text("device_token");
  activate("cc600-agent-2");
  // Logging out without a token is answered 200 too, but removes nothing: both records are still
  // there.
  EXPECT_EQ(call("POST", "/api/device/logout").status, 200);
  EXPECT_EQ(loadDevicesLocked(registry)->size(), 2u);
  EXPECT_EQ(call("POST", "/api/device/logout", "", token).status, 200);
  auto list = loadDevicesLocked(registry);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().device_id, "cc600-agent-2");
  // The token went with its record, so it no longer opens the other routes.
  EXPECT_EQ(call("POST", "/api/device/name", R"({"name":"x"})", token).status, 401);
}

TEST_F(TerminalRoutesTest, ClientLogWritesCleanLinesAndRotatesAboveOneMebibyte) {
  const std::string token = activate("cc600-agent-1").text("device_token");
  const fs::path logPath = data.path() / "video-events.log";
  auto send = [&](std::string body) { return call("POST", "/api/client-log", body, token); };

  // Details must be an object or null. Plain text there fails the whole body as bad_json, while
  // the null further down is accepted and written as null.
  EXPECT_EQ(send(R"({"kind":"video","event":"x","details":"text","at":1})").text("detail"),
            "bad_json");
  EXPECT_EQ(call("GET", "/api/client-log", "", token).status, 405);
  EXPECT_EQ(call("POST", "/api/client-log", "{}").status, 401);

  // The kind of 40 letters is cut to 32, the line break inside the event is dropped so that one
  // event stays one line, and keys are sorted at both levels of the details.
  ASSERT_EQ(send(R"({"kind":")" + std::string(40, 'k') +
                 R"(","event":"pl\nay<","details":{"z":1,"a":{"y":2,"b":3}},"at":17})")
                .status,
            200);
  auto line = files::readFile(logPath);
  ASSERT_TRUE(line);
  // The server's time is in milliseconds, made from the registry's clock in whole seconds. The
  // client's own time is kept beside it as it was sent.
  const std::string serverAt = std::to_string(registry.nowUnix() * 1000);
  EXPECT_EQ(*line, R"({"client_at":17,"details":{"a":{"b":3,"y":2},"z":1},)"
                   R"("device_id":"cc600-agent-1","event":"play\u003c","kind":")" +
                       std::string(32, 'k') + R"(","server_at":)" + serverAt + "}\n");
  EXPECT_EQ(send(R"({"kind":"k","event":"e","details":null,"at":1})").status, 200);
  EXPECT_NE(files::readFile(logPath)->find(R"("details":null)"), std::string::npos);

  // Exactly 1 MiB stays; the next event moves the file aside first.
  ASSERT_TRUE(files::writeFileAtomic(logPath, std::string(1048576, 'x'), 0600));
  // The size is checked before the line is added, and exactly 1048576 bytes is not above the
  // limit. This event therefore goes into the old file and pushes it over, and the second one
  // finds it too large and moves it aside.
  send(R"({"kind":"k","event":"first","at":1})");
  EXPECT_FALSE(fs::exists(data.path() / "video-events.log.1"));
  send(R"({"kind":"k","event":"second","at":1})");
  EXPECT_GT(fs::file_size(data.path() / "video-events.log.1"), 1048576u);
  auto fresh = files::readFile(logPath);
  ASSERT_TRUE(fresh);
  // The new file holds the second event alone; the first went away with the old file, which is why
  // that one is larger than 1 MiB.
  EXPECT_EQ(std::count(fresh->begin(), fresh->end(), '\n'), 1);
  EXPECT_NE(fresh->find("second"), std::string::npos);
}

// The central service's download of the app, as the connector sees it.
class UpdateFileTest : public TerminalRoutesTest {
 protected:
  // The base part runs first, because the activation at the end needs the connector's server. The
  // token it gives is the one download sends.
  void SetUp() override {
    TerminalRoutesTest::SetUp();
    upstream.handle("/apk", [](httpserver::Request&, httpserver::ResponseWriter& w) {
      w.header().set("Content-Length", "600");
      w.write(std::string(600, 'a'));
    });
    // Sends up to 3000 bytes in pieces of 100 without declaring a length, against a cap of 1000.
    // The loop ends early when a write or flush fails, as happens once the connector hangs up.
    upstream.handle("/unsized", [](httpserver::Request&, httpserver::ResponseWriter& w) {
      for (int i = 0; i < 30 && w.write(std::string(100, 'u')) && w.flush(); ++i) {
      }
    });
    upstream.handle("/huge", [](httpserver::Request&, httpserver::ResponseWriter& w) {
      // One byte over the cap of 1000, and declared, so the connector can refuse before it passes
      // on any of the body.
      w.header().set("Content-Length", "1001");
      w.write(std::string(1001, 'h'));
    });
    upstream.handle(
        "/gone", [](httpserver::Request&, httpserver::ResponseWriter& w) { w.writeHeader(304); });
    upstream.handle("/stall", [this](httpserver::Request&, httpserver::ResponseWriter&) {
      // Holds the request open without an answer until TearDown. The condition is checked under
      // the lock, so a release that came before the wait is not missed.
      std::unique_lock lock(stallMu);
      stallCv.wait(lock, [this] { return released; });
    });
    upstream.start();
    token = activate("cc600-agent-1").text("device_token");
  }
  // Lets the stalled handler go, which would otherwise wait without end and keep its thread from
  // finishing.
  void TearDown() override {
    {
      std::lock_guard lock(stallMu);
      released = true;
    }
    stallCv.notify_all();
  }

  std::string upstreamURL(std::string_view path) const {
    return upstream.url() + std::string(path);
  }
  // "TRUE" in capitals switches the offer on and "yes" does not. The version is given as a number,
  // not as text. The next download reads these settings from the file without a restart.
  void offerURL(const std::string& url, bool enabled = true) {
    writeConfig(json::Object{{"cc600_update_enabled", enabled ? "TRUE" : "yes"},
                             {"cc600_update_version", 2.5},
                             {"cc600_update_apk_url", url}});
  }
  void offer(std::string_view path, bool enabled = true) { offerURL(upstreamURL(path), enabled); }
  httpclient::Response download() {
    httpclient::Request request;
    request.url = "http://" + server_->address() + "/api/cc600/update-file/Scanlume.apk";
    request.headers.set("Authorization", "Bearer " + token);
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error().message;
    // A failed exchange is reported above and gives an empty response, so the caller can go on to
    // its own checks without touching a missing value.
    return response ? *response : httpclient::Response{};
  }

  httpserver::testing::Peer upstream;
  std::string token;
  std::mutex stallMu;
  std::condition_variable stallCv;
  bool released = false;
};

TEST_F(UpdateFileTest, StreamsTheOfferedApk) {
  offer("/apk");
  const auto response = download();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string(600, 'a'));
  EXPECT_EQ(response.headers.get("Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(response.headers.get("Content-Disposition"), "attachment; filename=\"Scanlume.apk\"");
  EXPECT_EQ(response.headers.get("Content-Length"), "600");
}

TEST_F(UpdateFileTest, RefusesWhatItCannotPassOn) {
  struct Case {
    std::string url;
    std::string detail;
  };
  // The answer is 502 in all four cases and the detail tells them apart. The stalled one takes the
  // two seconds of the fixture's timeout, and port 99999 is above the highest possible, 65535.
  const Case cases[] = {
      {upstreamURL("/gone"), "central_update_http_304"},
      {upstreamURL("/huge"), "central_update_too_large"},
      {upstreamURL("/stall"), "central_update_unavailable"},
      // A well-formed URL that no request can be made for.
      {"http://127.0.0.1:99999/apk", "bad_central_update_url"},
  };
  for (const Case& c : cases) {
    offerURL(c.url);
    const auto response = download();
    EXPECT_EQ(response.status, 502) << c.url;
    EXPECT_EQ(response.body, "{\"detail\":\"" + c.detail + "\"}\n") << c.url;
  }
}

TEST_F(UpdateFileTest, CutsAnUndeclaredBodyAtTheCap) {
  offer("/unsized");
  // With no length declared the excess shows only after part of the body has been passed on. The
  // download is then cut at 1000 of the 3000 bytes instead of being refused.
  EXPECT_EQ(download().body, std::string(1000, 'u'));
}

// The two conditions are tried one at a time: a valid token with the offer switched off gives 404,
// and a live offer with a wrong token gives 401.
TEST_F(UpdateFileTest, NeedsAnEnabledOfferAndATerminal) {
  offer("/apk", false);
  EXPECT_EQ(download().status, 404);
  offer("/apk");
  token = "wrong";
  EXPECT_EQ(download().status, 401);
}

}  // namespace
}  // namespace scanlume::terminals
