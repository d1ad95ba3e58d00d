#include "manager/tooling/deviceconfig/device_config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

// The central service answers what the test sets; the manager core holds the store's settings.
struct DeviceConfigTest : ::testing::Test {
  testsupport::TempDir dir;
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  httpserver::testing::Peer central;
  ServiceClients clients{coreClient, http};
  std::mutex mu;
  int centralStatus = 200;
  std::string centralBody;

  void SetUp() override {
    central.start([this](httpserver::Request&, httpserver::ResponseWriter& w) {
      std::lock_guard lock(mu);
      w.writeHeader(centralStatus);
      w.write(centralBody);
    });
    core.setReply(
        "/api/status", 200,
        json::Value::object({{"connector", json::Value::object({{"central_url", central.url()},
                                                                {"connector_id", "conn-1"}})}}));
    core.setReply("/api/config", 200, json::Value::object({}));
    core.setReply("/api/device-config", 200,
                  json::Value::object({{"ok", true},
                                       {"store_id", 7},
                                       {"store_name", "Core store"},
                                       {"vnc_password", "core-pw"},
                                       {"vnc_port", 5901},
                                       {"config_sha256", "abc"}}));
  }
  void centralAnswers(int status, std::string body) {
    std::lock_guard lock(mu);
    centralStatus = status;
    centralBody = std::move(body);
  }
};

TEST_F(DeviceConfigTest, TheCentralAnswerIsTrimmedAndGivenDefaults) {
  struct Case {
    std::string body;
    std::string code, password;
    int port;
    bool voice;
  };
  const Case cases[] = {
      {R"({"store_id":3,"store_name":"A","store_code":" 0042 ","vnc_password":" pw ",)"
       R"("vnc_port":5999,"config_sha256":"h","mk500_voice_enabled":true})",
       "0042", "pw", 5999, true},
      {R"({"store_code":"1","vnc_password":"  ","vnc_port":70000})", "1", "5807", 5900, false},
      {R"({"store_code":"1","vnc_password":null,"vnc_port":0})", "1", "5807", 5900, false},
  };
  for (const Case& c : cases) {
    centralAnswers(200, c.body);
    auto config = fetchDeviceConfig(clients, coreClient);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->storeCode, c.code) << c.body;
    EXPECT_EQ(config->vncPassword, c.password) << c.body;
    EXPECT_EQ(config->vncPort, c.port) << c.body;
    EXPECT_EQ(config->mk500VoiceEnabled, c.voice) << c.body;
  }
}

TEST_F(DeviceConfigTest, TheCoreStandsInWhenTheCentralAnswerIsUnusable) {
  for (auto [status, body] :
       {std::pair{503, std::string(R"({"detail":"down"})")}, std::pair{200, std::string("<html>")},
        std::pair{200, std::string(R"({"vnc_port":"5900"})")}}) {
    centralAnswers(status, body);
    auto config = fetchDeviceConfig(clients, coreClient);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->storeName, "Core store") << body;
    EXPECT_EQ(config->vncPassword, "core-pw");
    EXPECT_EQ(config->vncPort, 5901);
    EXPECT_EQ(config->storeCode, "");  // the core knows no store code
  }
}

TEST_F(DeviceConfigTest, WhenBothFailTheCentralErrorIsGiven) {
  centralAnswers(403, R"({"detail":"store_not_found"})");
  core.setReply("/api/device-config", 500, json::Value::object({{"error", "no config"}}));
  auto config = fetchDeviceConfig(clients, coreClient);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "store_not_found");
}

}  // namespace
}  // namespace scanlume::manager
