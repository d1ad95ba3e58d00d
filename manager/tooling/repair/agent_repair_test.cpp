#include "manager/tooling/repair/agent_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "manager/tooling/repair/repair_test_support.h"

namespace scanlume::manager {
namespace {

constexpr std::string_view kSerial = "R58M7";
constexpr std::string_view kDeviceID = "cc600-agent-7f3a";

class AgentRepairTest : public testing::RepairToolsTest {
 protected:
  fakeadb::Device device = addTerminal(std::string(kSerial), "a1b2c3");

  // The connector knows the terminal from an earlier preparation: its Agent was seen a moment
  // ago, its Client an hour ago.
  AgentRepairTest() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const json::Value record = json::Value::object({{"token", "kept-token"},
                                                    {"device_id", kDeviceID},
                                                    {"hardware_id", kSerial},
                                                    {"name", "Касса 3"},
                                                    {"device_type", "cc600"},
                                                    {"agent_version", "3.0"},
                                                    {"last_seen_at", now - 10},
                                                    {"agent_seen_at", now - 10},
                                                    {"client_seen_at", now - 3600},
                                                    {"client_bootstrap_at", now - 3600}});
    std::filesystem::create_directories(connectorData);
    std::ofstream(connectorData / "devices.json")
        << json::write(json::Value::object({{"devices", json::Value::array({record})}}));
  }

  void SetUp() override {
    ConnectedTerminalTest::SetUp();
    serve(agentRepairRoute(tools));
    // The current Agent in the package cache, as a verified download left it.
    publishAgent("3.2");
    // The Agent lost its token; it runs 3.0.
    auto packagesOnDevice = device.packages();
    packagesOnDevice[0].version = "3.0";
    device.setPackages(packagesOnDevice);
    device.setAgent({{"agent_version", "3.0"}, {"autostart", "true"}});
  }

  void publishAgent(const std::string& version) {
    publish(packages, "agent", "package=com.test.agent\nversion=" + version + "\napp=agent\n",
            version);
  }
};

TEST_F(AgentRepairTest, ATerminalWhoseAgentLostItsTokenGetsTheCurrentAgentAndItsTokenBack) {
  // Only the device id: the serial comes from the fleet record, and the name is the default.
  const httpclient::Response reply = post(R"({"device_id":" cc600-agent-7f3a "})");
  ASSERT_EQ(reply.status, 200) << reply.body << eventLog();
  const json::Value body = json::parse(reply.body).value();
  EXPECT_EQ(body.find("message")->asString(),
            "Авторизация Agent и Client восстановлена без полной повторной подготовки устройства");
  const auto& logs = body.find("logs")->asArray();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_TRUE(logs[0].asString().starts_with("Установка Agent 3.1: ")) << logs[0].asString();
  EXPECT_TRUE(logs.back().asString().starts_with("Client авторизация подтверждена: "));
  const json::Value* status = body.find("status");
  EXPECT_EQ(json::write(*status->find("token_set")), "true");
  EXPECT_EQ(status->find("package_version")->asString(), "3.2");
  // Every key of the Agent's status, in the order of its reply.
  EXPECT_EQ(status->asObject().begin()->key, "name");
  EXPECT_EQ(status->asObject().size(), 20u);

  EXPECT_EQ(device.agent()["_device_token"], "kept-token");
  EXPECT_EQ(device.agent()["name"], "Сканлюм");
  EXPECT_EQ(device.client()["token"], "kept-token");

  // A second repair keeps the installed Agent. The connector stamps the Client's heartbeats in
  // whole seconds and this test's pauses take no real time: the second repair's Client start
  // must fall in a later second than the first's to be seen as new.
  std::this_thread::sleep_until(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));
  const httpclient::Response again =
      post(R"({"device_id":"cc600-agent-7f3a","hardware_id":"R58M7","name":"Касса 3"})");
  ASSERT_EQ(again.status, 200) << again.body;
  const json::Value second = json::parse(again.body).value();
  EXPECT_EQ(second.find("logs")->asArray()[0].asString(), "Agent 3.2 уже установлен");
}

TEST_F(AgentRepairTest, EachFailureBeforeTheTokenStepHasItsStatus) {
  EXPECT_EQ(post("", "GET").status, 405);
  const struct {
    std::string body;
    int status;
    std::string error;
    std::function<void()> arrange = [] {};
  } cases[] = {
      {R"({"device_id":)", 400, "Некорректные параметры"},
      {R"({"device_id":7})", 400, "Некорректные параметры"},
      {R"({"device_id":"  "})", 400, "Не указан ID устройства"},
      {R"({"device_id":"cc600-agent-9999"})", 404, "Устройство не найдено в новом Manager"},
      {R"({"device_id":"cc600-agent-7f3a","hardware_id":"gone"})", 502,
       "Устройство не доступно по USB/ADB: ADB-устройство gone не найдено (error: device 'gone' "
       "not found)"},
      {R"({"device_id":"cc600-agent-7f3a"})", 409,
       "На Server не опубликован Scanlume Agent 3.1 candidate", [this] { publishAgent("3.0"); }},
      {R"({"device_id":"cc600-agent-7f3a"})", 400, "ADB не настроен",
       [this] {
         core.setReply("/api/config", 200, json::Value::object({{"adb_path", "<nil>"}}));
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    const httpclient::Response reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.body,
              json::write(json::Value::object({{"ok", false}, {"error", c.error}})) + "\n")
        << c.body;
  }
  // Nothing reached the terminal's apps.
  EXPECT_EQ(device.agent()["_device_token"], "");
}

// The manager core's configuration and the connector's address for terminals come from the
// core: when it cannot give them, the repair answers 503 with the core's failure.
TEST_F(AgentRepairTest, WhatTheCoreCannotGiveIsAnswered503) {
  const json::Value broken = json::Value::object({{"detail", "config.json: permission denied"}});
  const struct {
    std::string path;
    std::function<Result<std::string>()> failure;
  } cases[] = {
      {"/api/config",
       [this]() -> Result<std::string> {
         auto config = coreClient.request("GET", "/api/config");
         if (config) return fail("the core's configuration was read");
         return config.error().message;
       }},
      {"/api/status",
       [this]() -> Result<std::string> {
         auto address = clients.connectorDeviceServerURL();
         if (address) return fail("the connector's address was read");
         return address.error().message;
       }},
  };
  // The configuration as the core gave it, put back once its case is done.
  const json::Value config = coreClient.request("GET", "/api/config").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core.setReply(c.path, 500, broken);
    const Result<std::string> expected = c.failure();
    ASSERT_TRUE(expected) << expected.error().message;
    const httpclient::Response reply = post(R"({"device_id":"cc600-agent-7f3a"})");
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body,
              json::write(json::Value::object({{"ok", false}, {"error", *expected}})) + "\n");
    core.setReply("/api/config", 200, config);
  }
  EXPECT_EQ(device.agent()["_device_token"], "");
}

TEST_F(AgentRepairTest, AFailedClientStepStillCarriesTheAgentsNotesAndStatus) {
  // The Client never starts.
  adb.addScenario("*\tcom.test.client/.MainActivity\tfail\tError: Activity not started");
  const httpclient::Response reply = post(R"({"device_id":"cc600-agent-7f3a"})");
  ASSERT_EQ(reply.status, 502) << reply.body;
  const json::Value body = json::parse(reply.body).value();
  EXPECT_EQ(body.find("error")->asString(),
            "Client не принял прямой token: Error: Activity not started");
  const auto& logs = body.find("logs")->asArray();
  EXPECT_TRUE(logs[0].asString().starts_with("Установка Agent 3.1: "));
  EXPECT_EQ(logs.back().asString(), "Client direct token: Error: Activity not started");
  EXPECT_EQ(json::write(*body.find("status")->find("heartbeat_online")), "true");
  EXPECT_EQ(device.agent()["_device_token"], "kept-token");
}

}  // namespace
}  // namespace scanlume::manager
