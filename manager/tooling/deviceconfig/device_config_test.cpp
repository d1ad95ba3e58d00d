/*
 * Checks the password and port defaults on their own, then fetchDeviceConfig against a fake
 * central service and a fake manager core. The fixture points the core's status at the central
 * fake, so one ServiceClients object reaches both. Each test then changes what a fake answers, and
 * the values returned show which of the two supplied the record.
 */
#include "manager/tooling/deviceconfig/device_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/json/json.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

TEST(VncDefaults, PasswordAndPortFallBackToTheirDefaults) {
  // The default is tied to an environment variable, which is cleared here so that a value set on
  // the test machine cannot replace 5807.
  unsetenv(kDefaultVncPassword.envName().data());
  EXPECT_EQ(vncPasswordOrDefault("  "), "5807");
  EXPECT_EQ(vncPasswordOrDefault(" s3cret "), "s3cret");
  // 0 and 65536 lie just outside the accepted range; the checks below take its two ends, 1 and
  // 65535, which must come back unchanged.
  for (std::int64_t port : {0, -1, 65536, 70000}) EXPECT_EQ(vncPortOrDefault(port), 5900) << port;
  EXPECT_EQ(vncPortOrDefault(1), 1);
  EXPECT_EQ(vncPortOrDefault(65535), 65535);
}

// The fake central service knows the store whose identity the manager core reports; the core
// holds its own copy of the store's settings.
struct DeviceConfigTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse, so the folder, the fakes and the
  // HTTP client outlive the clients made from them.
  testsupport::TempDir dir;
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  std::unique_ptr<fakecentral::ManagerApi> central = fakecentral::ManagerApi::start().value();
  ServiceClients clients{coreClient, http, clock::systemClock()};

  void SetUp() override {
    // The central fake has its URL only once started, which the member initializer has done by the
    // time SetUp runs.
    core.setReply(
        "/api/status", 200,
        json::Value::object({{"connector", json::Value::object({{"central_url", central->url()},
                                                                {"connector_id", "conn-1"}})}}));
    core.setReply(
        "/api/config", 200,
        json::Value::object({{"installation_id", "inst-1"}, {"machine_id", "machine-1"}}));
    // These values differ from the ones the central cases use, so a test can tell the sources
    // apart. The reply has no store_code or mk500_voice_enabled, which leaves those fields at
    // their defaults.
    core.setReply("/api/device-config", 200,
                  json::Value::object({{"ok", true},
                                       {"store_id", 7},
                                       {"store_name", "Core store"},
                                       {"vnc_password", "core-pw"},
                                       {"vnc_port", 5901},
                                       {"config_sha256", "abc"}}));
  }
};

TEST_F(DeviceConfigTest, TheCentralAnswerIsTrimmedAndGivenDefaults) {
  struct Case {
    std::string body;
    std::string code, password;
    int port;
    bool voice;
  };
  // The first row gives every field, with spaces around the code and password. The others cover a
  // blank and a null password, and ports on either side of the valid range: 70000 and 0 both
  // become 5900.
  const Case cases[] = {
      {R"({"store_id":3,"store_name":"A","store_code":" 0042 ","vnc_password":" pw ",)"
       R"("vnc_port":5999,"config_sha256":"h","mk500_voice_enabled":true})",
       "0042", "pw", 5999, true},
      {R"({"store_code":"1","vnc_password":"  ","vnc_port":70000})", "1", "5807", 5900, false},
      {R"({"store_code":"1","vnc_password":null,"vnc_port":0})", "1", "5807", 5900, false},
  };
  for (const Case& c : cases) {
    central->devices().setConfig(json::parse(c.body).value());
    auto config = fetchDeviceConfig(clients);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->storeCode, c.code) << c.body;
    EXPECT_EQ(config->vncPassword, c.password) << c.body;
    EXPECT_EQ(config->vncPort, c.port) << c.body;
    EXPECT_EQ(config->mk500VoiceEnabled, c.voice) << c.body;
  }
}

TEST_F(DeviceConfigTest, TheCoreStandsInWhenTheCentralAnswerIsUnusable) {
  struct Case {
    fakecentral::DevicesMode mode;
    json::Value config;
  };
  // Each row fails at another point: no connection, an error status, a JSON string where an object
  // is needed, and a port written as text. The first row's config is well formed, so only the mode
  // can cause its failure.
  const Case cases[] = {
      {fakecentral::DevicesMode::unreachable, json::Value::object({{"store_code", "1"}})},
      {fakecentral::DevicesMode::serving, json::Value()},  // none on record: 404
      {fakecentral::DevicesMode::serving, json::Value("<html>")},
      {fakecentral::DevicesMode::serving, json::Value::object({{"vnc_port", "5900"}})},
  };
  for (const Case& c : cases) {
    central->devices().setMode(c.mode);
    central->devices().setConfig(c.config);
    auto config = fetchDeviceConfig(clients);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->storeName, "Core store") << json::write(c.config);
    EXPECT_EQ(config->vncPassword, "core-pw");
    EXPECT_EQ(config->vncPort, 5901);
    EXPECT_EQ(config->storeCode, "");  // the core knows no store code
  }
}

TEST_F(DeviceConfigTest, WhenBothFailTheCentralErrorIsGiven) {
  central->devices().setMode(fakecentral::DevicesMode::storeDeleted);
  // The core fails with a different message, so the check below proves that the central error is
  // the one kept.
  core.setReply("/api/device-config", 500, json::Value::object({{"error", "no config"}}));
  auto config = fetchDeviceConfig(clients);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "deleted_on_server");
}

}  // namespace
}  // namespace scanlume::manager
