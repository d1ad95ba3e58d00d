/*
 * Drives /api/config through a started core and checks the reply, the settings then found on disk
 * and the number of connector restarts against each other. The fixture saves a known configuration
 * before each test, while each test starts the core itself, because some need other options. Cases
 * inside one test share the same saved settings and run in order, so what one post saved is what
 * the next one starts from. The comparison of connection modes is tested on its own, without a
 * core.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "cmd/connector/runtime/routes.h"
#include "cmd/manager-core/front/test_support.h"
#include "cmd/manager-core/shared/config_view.h"
#include "internal/files/files.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using testing::Call;

// The password is the very word the tests search for in reply bodies, so no other value here may
// contain it.
runtimecfg::RuntimeConfig storedConfig() {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = "https://central.example";
  config.source_connection_mode = "pg";
  config.pg_host = "db.store";
  config.pg_port = 5432;
  config.pg_database = "shop";
  config.pg_user = "reader";
  config.pg_password = "secret";
  config.pg_product_sql = "select 1";
  return config;
}

class ConfigRoutesTest : public testing::CoreTest {
 protected:
  // The settings are on disk before a test calls startCore, so the core finds them from its first
  // request on.
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(configStore_.save(storedConfig()));
  }

  // Reads through the fixture's store, not through a reply, so it shows what was really saved. A
  // failed load is recorded as a test failure and an empty configuration is returned, so the
  // caller's checks can go on.
  runtimecfg::RuntimeConfig onDisk() {
    auto config = configStore_.load();
    EXPECT_TRUE(config) << config.error().message;
    return config.value_or(runtimecfg::RuntimeConfig{});
  }
};

TEST_F(ConfigRoutesTest, GetShowsTheSettingsWithoutTheirSecretsAndEnsuresTheIdentity) {
  startCore();
  const auto response = get("/api/config");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value view = testing::bodyOf(response);
  std::vector<std::string> keys;
  for (const json::Member& member : view.asObject()) keys.push_back(member.key);
  // The whole key list is compared in order, so a setting newly added to the view fails here until
  // it is listed on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"adb_path",
                                            "configuration",
                                            "configuration_locked",
                                            "connection_mode",
                                            "connection_mode_locked",
                                            "corvel_delivery_url",
                                            "defaults_version",
                                            "device_name",
                                            "hostname",
                                            "installation_id",
                                            "machine_id",
                                            "ok",
                                            "pg_database",
                                            "pg_host",
                                            "pg_password_set",
                                            "pg_port",
                                            "pg_user",
                                            "server_url",
                                            "source_dirty",
                                            "source_owner",
                                            "source_revision",
                                            "source_updated_at_ms",
                                            "version",
                                            "ws_base_url",
                                            "ws_password_set",
                                            "ws_username"}));
  // The stored password may not appear anywhere in the body; the flag checked next only tells that
  // there is one.
  EXPECT_EQ(response.body.find("secret"), std::string::npos);
  EXPECT_EQ(*view.find("pg_password_set"), json::Value(true));
  EXPECT_EQ(*view.find("connection_mode"), json::Value("pg"));
  EXPECT_EQ(*view.find("connection_mode_locked"), json::Value(true));
  // Even a GET gives the installation its identity and saves it.
  EXPECT_FALSE(onDisk().installation_id.empty());
  // The id in the reply equals the one on disk, so the view is built after the identity is given,
  // not from the settings as first read.
  EXPECT_EQ(*view.find("installation_id"), json::Value(onDisk().installation_id));
  // Saving the identity is not a change of settings, so the connector is left running.
  EXPECT_EQ(restarts(), 0);
}

// The check gets the settings read back from disk after the post, so it can also look at fields
// that the body left out.
struct PostCase {
  std::string body;
  std::function<void(const runtimecfg::RuntimeConfig&)> check;
};

TEST_F(ConfigRoutesTest, PostTakesTheListedSettingsTrimmedAndRestartsTheConnectorEachTime) {
  startCore();
  // Order matters, as each case starts from what the last one saved. Port 5434, saved from a text,
  // is what 0, -1, "abc", " 5435 " and 5435.5 must then leave in place; text settings are trimmed,
  // but a port with spaces around it is not taken. Such a port does not refuse the post, which
  // still answers 200.
  const std::vector<PostCase> cases = {
      {R"({"server_url":"  https://new.example/  "})",
       [](const auto& c) {
         // Only the outer spaces go; the slash at the end stays.
         EXPECT_EQ(c.server_url, "https://new.example/");
         EXPECT_EQ(c.pg_host, "db.store");
       }},
      {R"({"server_url":null,"pg_host":" db2 "})",
       [](const auto& c) {
         // A null leaves the address saved by the case before.
         EXPECT_EQ(c.server_url, "https://new.example/");
         EXPECT_EQ(c.pg_host, "db2");
       }},
      {R"({"pg_port":5433})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5433); }},
      {R"({"pg_port":"5434"})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"pg_port":0})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"pg_port":-1})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"pg_port":"abc"})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"pg_port":" 5435 "})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"pg_port":5435.5})", [](const auto& c) { EXPECT_EQ(c.pg_port, 5434); }},
      {R"({"corvel_delivery_url":"https://other.example","source_owner":"delivery"})",
       [](const auto& c) {
         // Keys this route does not take are passed over, not refused: the post still succeeds and
         // restarts the connector.
         EXPECT_NE(c.corvel_delivery_url, "https://other.example");
         EXPECT_EQ(c.source_owner, "");
       }},
      {R"({"pg_password":""})", [](const auto& c) { EXPECT_EQ(c.pg_password, ""); }},
      {R"({"pg_password":" new secret "})",
       [](const auto& c) { EXPECT_EQ(c.pg_password, "new secret"); }},
      {"null", [](const auto& c) { EXPECT_EQ(c.pg_password, "new secret"); }},
  };
  int expectedRestarts = 0;
  for (const PostCase& c : cases) {
    const auto response = post("/api/config", c.body);
    ASSERT_EQ(response.status, 200) << c.body << ": " << response.body;
    // Posts that change nothing, such as null or port 0, count as well.
    ++expectedRestarts;
    // The restart follows the reply, so it may still be under way when post returns.
    EXPECT_EQ(restarts(expectedRestarts), expectedRestarts) << c.body;
    // The replacement password contains the same word, so this search covers it too.
    EXPECT_EQ(response.body.find("secret"), std::string::npos) << c.body;
    const runtimecfg::RuntimeConfig saved = onDisk();
    c.check(saved);
    // The reply must be the view of what is on disk, so it cannot show a value that was not saved.
    EXPECT_EQ(testing::bodyOf(response), configView(saved)) << c.body;
  }
}

TEST_F(ConfigRoutesTest, RefusalsChangeNothingAndRestartNothing) {
  startCore();
  const auto before = onDisk();
  EXPECT_EQ(call(Call("PUT", "/api/config", "{}")).status, 405);
  const auto broken = post("/api/config", R"({"server_url": "https://x)");
  EXPECT_EQ(broken.status, 400);
  // This is valid JSON of the wrong shape. Of the bodies that are not objects only null is
  // accepted, as a post without changes.
  EXPECT_EQ(post("/api/config", R"(["server_url"])").status, 400);
  EXPECT_EQ(onDisk().server_url, before.server_url);
  EXPECT_EQ(restarts(), 0);
}

// A settings file that parses but holds no settings (a null, an empty object) stands for nothing
// anybody saved: the post changes the settings of the last-good copy instead of writing an
// empty record over the only copy left.
TEST_F(ConfigRoutesTest, APostOverASettingsFileHoldingNothingKeepsTheSavedSettings) {
  startCore();
  // The port differs in each round, so the second round cannot pass on what the first one wrote.
  int port = 5433;
  for (const char* held : {"null", "{}"}) {
    SCOPED_TRACE(held);
    // Only config.json is overwritten; the last-good copy beside it must supply the address and
    // host expected below.
    ASSERT_TRUE(files::writeFileAtomic(dir_ / "config.json", held, 0600));
    // Doubled braces are literal ones for fmt, so 5433 gives {"pg_port":5433}.
    const auto response = post("/api/config", fmt::format(R"({{"pg_port":{}}})", port));
    ASSERT_EQ(response.status, 200) << response.body;
    for (const char* copy : {"config.json", "config.json.last-good"}) {
      // Each copy is parsed by itself, because loading through the store could hide a bad
      // config.json behind the other copy.
      auto saved = runtimecfg::parseConfig(files::readFile(dir_ / copy).value_or(""));
      ASSERT_TRUE(saved) << copy;
      EXPECT_EQ(saved->config.server_url, "https://central.example") << copy;
      EXPECT_EQ(saved->config.pg_host, "db.store") << copy;
      EXPECT_EQ(saved->config.pg_port, port) << copy;
    }
    ++port;
  }
}

TEST_F(ConfigRoutesTest, TheReplyIsOnTheWireBeforeTheConnectorIsEnded) {
  std::promise<void> replyRead;
  std::shared_future<void> read = replyRead.get_future().share();
  std::promise<bool> restarted;
  // The hook waits for a promise that the test keeps only after post has returned. Were the
  // restart done before the reply, the wait would run out and the hook would report false. It may
  // run only once, since a second set_value throws.
  startCore(CoreOptions{.restartConnector = [&] {
    restarted.set_value(read.wait_for(testsupport::kPatience) == std::future_status::ready);
  }});
  const auto response = post("/api/config", R"({"device_name":"Касса"})");
  EXPECT_EQ(response.status, 200);
  replyRead.set_value();
  // Waiting here also keeps the promises alive until the hook, which holds them by reference, has
  // used them.
  EXPECT_TRUE(restarted.get_future().get());
}

TEST_F(ConfigRoutesTest, WithoutDirectAccessTheConnectorSavesTheSettings) {
  // The core cannot use config.json itself; the connector (its real loopback routes, over the
  // fixture's data folder) can.
  fs::create_directories(dir_ / "core" / "config.json");
  runtime::RuntimeState state;
  testing::Peer connector;
  runtime::registerRoutes(connector.router(),
                          {.dataDir = dir_, .config = &configStore_, .state = &state});
  connector.start();
  // The core gets a folder of its own, where config.json is a directory, so a new name found by
  // onDisk can only have come through the connector.
  startCore(CoreOptions{.dataDir = dir_ / "core", .connectorURL = connector.url()});

  const auto response = post("/api/config", R"({"device_name":"Касса 3"})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(onDisk().device_name, "Касса 3");
  // The host was not in the body, so it shows that the other settings survive the way through the
  // connector.
  EXPECT_EQ(onDisk().pg_host, "db.store");
  EXPECT_EQ(restarts(1), 1);
}

TEST_F(ConfigRoutesTest, WithNeitherWayBothFailuresAreNamed) {
  // A directory in the place of config.json makes the direct way fail, and no connector is started
  // to take over.
  fs::create_directories(dir_ / "core" / "config.json");
  startCore(CoreOptions{.dataDir = dir_ / "core"});
  // PUT gets 500 here, not 405, because the handler loads the settings before it looks at the
  // method.
  for (const char* method : {"GET", "PUT"}) {
    const auto response = call(Call(method, "/api/config"));
    EXPECT_EQ(response.status, 500) << method;
    const json::Value body = testing::bodyOf(response);
    const std::string error = body.find("error")->asString();
    EXPECT_TRUE(error.starts_with("не удалось прочитать настройки напрямую (")) << error;
    EXPECT_NE(error.find(") и через службу Connector (Get \"http://127.0.0.1:"), std::string::npos)
        << error;
    EXPECT_EQ(*body.find("detail"), json::Value(error));
  }
}

// Spaces and case do not count, and ws and http are one mode. Nothing else is merged: postgres is
// not pg, and an empty mode does not match pg.
TEST(SameConnectionMode, HTTPSpellingsAreOneMode) {
  EXPECT_TRUE(sameConnectionMode(" WS ", "http"));
  EXPECT_TRUE(sameConnectionMode("PG", "pg"));
  EXPECT_FALSE(sameConnectionMode("pg", ""));
  EXPECT_FALSE(sameConnectionMode("pg", "postgres"));
}

}  // namespace
}  // namespace scanlume::managercore
