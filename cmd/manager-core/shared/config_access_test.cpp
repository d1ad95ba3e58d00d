/*
 * Checks ConfigAccess along both of its ways, with the store blocked or working and the connector
 * present, refusing or absent. The fixture blocks the store at the start, and the tests of the
 * direct way clear the folder first. FakeConnector answers the three configuration routes and
 * lists the calls it got. In the last test a second ConfigStore on the same folder plays the
 * connector, which saves between the core's read and its write.
 */
#include "cmd/manager-core/shared/config_access.h"

#include <gtest/gtest.h>

#include "cmd/manager-core/front/test_support.h"
#include "internal/files/files.h"
#include "internal/httpserver/replies.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using testing::Peer;

// A connector whose three configuration routes give one fixed reply.
struct FakeConnector {
  // The handler records into `calls` through `this`, so the object must stay at its address; the
  // tests hold it by pointer.
  explicit FakeConnector(int status, std::string reply) {
    for (const char* path : {"/api/internal/config/get", "/api/internal/config/save",
                             "/api/internal/config/ensure-identity"}) {
      peer.handle(path, [=, this](httpserver::Request& request, httpserver::ResponseWriter& w) {
        calls.push_back(request.method + " " + request.path);
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        w.write(reply);
      });
    }
    peer.start();
  }
  Peer peer;
  std::vector<std::string> calls;
};

// The core's own way to config.json is broken: config.json is a folder.
class ConfigAccessTest : public runtimecfg::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // With a folder at the file's path the configuration can be neither read nor written there,
    // which sends load and save to the connector.
    fs::create_directories(dir_ / "core" / "config.json");
  }

  // client_ belongs to the fixture and so outlives the object returned, which refers to it.
  ConfigAccess access(std::string connectorURL) {
    return ConfigAccess(dir_ / "core", client_, std::move(connectorURL), clock::systemClock());
  }

  httpclient::Client client_;
};

// The identity test uses the rows too: there `load` holds the expected error of ensureIdentity and
// `save` stays empty.
struct FallbackCase {
  std::string name;
  int status;
  std::string reply;  // empty: no connector
  std::string load;   // the error's text, or "" for success
  std::string save;
};

TEST_F(ConfigAccessTest, LoadAndSaveFallBackToTheConnectorAndNameBothFailures) {
  const std::vector<FallbackCase> cases = {
      {"no connector", 0, "", "не удалось прочитать настройки напрямую (",
       "не удалось сохранить настройки напрямую ("},
      {"connector refuses", 500, R"({"ok":false,"detail":"disk full"})",
       "не удалось прочитать настройки напрямую (", "не удалось сохранить настройки напрямую ("},
      {"connector does not confirm", 200, R"({"ok":false})",
       "служба Connector не подтвердила чтение настроек; прямая ошибка: ",
       "служба Connector не подтвердила сохранение настроек; прямая ошибка: "},
      {"connector does the work", 200, R"({"ok":true,"config":{"server_url":"https://c.example"}})",
       "", ""},
  };
  for (const FallbackCase& c : cases) {
    std::unique_ptr<FakeConnector> connector;
    if (!c.reply.empty()) connector = std::make_unique<FakeConnector>(c.status, c.reply);
    // Without a fake the address is one where nothing answers, so both ways fail.
    const ConfigAccess config = access(connector ? connector->peer.url() : testing::closedURL());

    auto loaded = config.load();
    runtimecfg::RuntimeConfig changed = runtimecfg::DefaultConfig();
    changed.device_name = "Касса";
    // Base and changed differ only in device_name, but the merge belongs to the direct save. That
    // one fails here, so the outcome rests on the connector's reply.
    auto saved = config.save(runtimecfg::DefaultConfig(), changed);
    if (c.load.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->server_url, "https://c.example");
      // What the reply lacks stays empty.
      EXPECT_EQ(loaded->pg_port, 0);
      EXPECT_TRUE(saved) << c.name;
      // Exactly one call for each operation, in this order: the connector is not asked again after
      // it has answered.
      EXPECT_EQ(connector->calls, (std::vector<std::string>{"GET /api/internal/config/get",
                                                            "POST /api/internal/config/save"}));
      continue;
    }
    // Must stop the test on failure, because error() below may be read only from a failed result.
    ASSERT_FALSE(loaded) << c.name;
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(loaded.error().message.starts_with(c.load))
        << c.name << ": " << loaded.error().message;
    EXPECT_TRUE(saved.error().message.starts_with(c.save))
        << c.name << ": " << saved.error().message;
    // The connector's own reason must reach the end of the message, behind the direct error.
    if (c.status == 500) {
      EXPECT_TRUE(loaded.error().message.ends_with(" и через службу Connector (disk full)"))
          << loaded.error().message;
    }
  }
}

TEST_F(ConfigAccessTest, IdentityComesFromTheConnectorWhenItCannotBeMadeHere) {
  // Nothing can be made in the core's data folder either: a file stands where it belongs.
  fs::remove_all(dir_ / "core");
  put("core", "x");
  // The middle row confirms with ok but gives only one of the two ids, which must count as a
  // failure.
  const std::vector<FallbackCase> cases = {
      {"no connector", 0, "", "не удалось создать идентификатор Manager напрямую (", ""},
      {"connector without identity", 200, R"({"ok":true,"config":{"installation_id":"i-1"}})",
       "служба Connector не вернула идентификатор Manager; прямая ошибка: ", ""},
      {"connector made it", 200,
       R"({"ok":true,"config":{"installation_id":"i-1","machine_id":"m-1","device_name":"Касса"}})",
       "", ""},
  };
  for (const FallbackCase& c : cases) {
    std::unique_ptr<FakeConnector> connector;
    if (!c.reply.empty()) connector = std::make_unique<FakeConnector>(c.status, c.reply);
    runtimecfg::RuntimeConfig config;
    // Marks the caller's copy. On success it has to be gone, since the reply has no server_url; on
    // failure it has to be still there.
    config.server_url = "https://before.example";
    auto ensured =
        access(connector ? connector->peer.url() : testing::closedURL()).ensureIdentity(config);
    if (c.load.empty()) {
      ASSERT_TRUE(ensured) << c.name << ": " << ensured.error().message;
      // The connector saved what it made; that configuration replaces the caller's.
      EXPECT_EQ(config.machine_id, "m-1");
      EXPECT_EQ(config.device_name, "Касса");
      EXPECT_EQ(config.server_url, "");
      continue;
    }
    ASSERT_FALSE(ensured) << c.name;
    EXPECT_TRUE(ensured.error().message.starts_with(c.load)) << ensured.error().message;
    EXPECT_EQ(config.server_url, "https://before.example") << c.name;
  }
}

// Any fallback would fail at the closed address, so success proves that the store did the work,
// starting without its folder.
TEST_F(ConfigAccessTest, DirectAccessNeedsNoConnector) {
  fs::remove_all(dir_ / "core");
  const ConfigAccess config = access(testing::closedURL());
  runtimecfg::RuntimeConfig changed = runtimecfg::DefaultConfig();
  changed.device_name = "Касса 2";
  ASSERT_TRUE(config.ensureIdentity(changed));
  EXPECT_FALSE(changed.installation_id.empty());
  EXPECT_FALSE(changed.machine_id.empty());
  auto loaded = config.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  // ensureIdentity did not change this name, so it is no difference between its base and its
  // result. It is expected in the file all the same, as no config.json existed before.
  EXPECT_EQ(loaded->device_name, "Касса 2");
  EXPECT_EQ(loaded->installation_id, changed.installation_id);
}

// A read loads the configuration, makes sure of the identity and writes back what that made;
// the connector saves its exchange meanwhile. The read's older copy must not undo that save.
TEST_F(ConfigAccessTest, AReadsWriteBackKeepsWhatTheConnectorSavedMeanwhile) {
  fs::remove_all(dir_ / "core");
  const ConfigAccess config = access(testing::closedURL());
  const runtimecfg::ConfigStore connector(dir_ / "core");
  ASSERT_TRUE(connector.save(runtimecfg::DefaultConfig()));
  // Acts as one exchange of the connector: loads what is stored, changes two fields and saves. A
  // failed ASSERT in it leaves only the lambda.
  auto syncedMeanwhile = [&](std::int64_t at) {
    runtimecfg::RuntimeConfig synced = connector.load().value();
    synced.bundle.payload.connector_id = "conn-1";
    synced.last_sync_at = at;
    ASSERT_TRUE(connector.save(synced));
  };

  runtimecfg::RuntimeConfig read = config.load().value();  // no identity yet
  // Saved after the read, so `read` knows neither conn-1 nor the time 100. Writing that copy back
  // whole would lose both.
  syncedMeanwhile(100);
  ASSERT_TRUE(config.ensureIdentity(read));
  runtimecfg::RuntimeConfig stored = connector.load().value();
  // The file must now hold both sides: the connector's two fields and the ids that ensureIdentity
  // added.
  EXPECT_EQ(stored.bundle.payload.connector_id, "conn-1");
  EXPECT_EQ(stored.last_sync_at, 100);
  EXPECT_EQ(stored.installation_id, read.installation_id);

  // A later read with nothing to add writes nothing, however old its copy.
  syncedMeanwhile(200);
  // Taken after the second exchange, so that only a write by ensureIdentity could change it. The
  // first value() opens the result, the second the optional inside.
  const auto before = files::fileIdentity(dir_ / "core" / "config.json").value().value();
  ASSERT_TRUE(config.ensureIdentity(read));
  EXPECT_EQ(files::fileIdentity(dir_ / "core" / "config.json").value().value(), before);
  // `read` still holds the time from before the first exchange; had it been written, the 200 would
  // be gone.
  EXPECT_EQ(connector.load()->last_sync_at, 200);
}

}  // namespace
}  // namespace scanlume::managercore
