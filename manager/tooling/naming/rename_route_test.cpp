/*
 * Drives the rename route over a fake adb with the device R1 and scripted peers for the connector,
 * the central service and the core. The fixture starts with an empty fleet and a central service
 * that is down, and each test replaces just the answers it is about. The tests then compare three
 * things: the route's reply, the bodies the peers recorded and the name the fake device ended up
 * with. The recorded requests add up over a test, so counts include earlier renames.
 */
#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "manager/tooling/naming/naming_test_support.h"

namespace scanlume::manager {
namespace {

using testing::DeviceToolsTest;

constexpr std::string_view kAgent = testing::kTestAgentPackage;
// The stamp a rename gets from the test clock: kNow is in seconds, the route works in
// milliseconds.
constexpr std::int64_t kAskedAt = testing::kNow * 1000;

class NamingTest : public DeviceToolsTest {
 protected:
  void SetUp() override {
    // The base goes first: it sets the configuration that names the fake adb, without which the
    // route stops before matching.
    DeviceToolsTest::SetUp();
    // With no Agent known, matching falls through to the id made from the device itself.
    connector.answer("/api/local/devices", 200, R"({"devices":[]})");
    connector.answer("/api/local/device/name", 200, R"({"ok":true})");
    // Every central path fails, so a rename stays dirty until a test sets another answer for the
    // rename path.
    central.answer("/api/connector/manager/fleet/status", 503, R"({"detail":"down"})");
    central.answer("/api/connector/manager/status", 503, R"({"detail":"down"})");
    central.answer("/api/connector/manager/device/rename", 503, R"({"detail":"down"})");
    // The package has the name the naming context was built with, which is the one the broadcast
    // is addressed to.
    device.setPackages({{.name = std::string(kAgent), .agent = true, .version = "3.2"}});
  }

  // Takes the body as raw text so that broken JSON can be sent too. The handler is built anew for
  // each call; what carries over between renames is held by the peers and the fake device.
  httpserver::testing::RawResponse rename(std::string body, std::string method = "POST") {
    return callWithBody(deviceNameRoute(naming), std::move(method), std::move(body));
  }

  // For renames that must succeed: the status is checked here and the parsed reply handed back.
  json::Value renamed(const std::string& serial, const std::string& name) {
    const auto reply =
        rename(json::write(json::Value::object({{"serial", serial}, {"name", name}})));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply);
  }

  // What the connector was told, as {"device_id", "name", "updated_at_ms", "dirty"} texts.
  std::vector<std::string> connectorWrites() const {
    // In the order received, from the start of the test on.
    std::vector<std::string> writes;
    for (const auto& received : connector.received("/api/local/device/name")) {
      writes.push_back(json::write(received.body));
    }
    return writes;
  }
};

TEST_F(NamingTest, InputIsCheckedBeforeAnythingChanges) {
  // The method is checked before the body, so the empty body is not what is reported.
  EXPECT_EQ(rename("", "GET").body, "{\"ok\":false,\"error\":\"method not allowed\"}\n");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"serial":"  ","name":"Касса"})", "выбери устройство и укажи название"},
      {R"({"serial":"R1"})", "выбери устройство и укажи название"},
      {R"({"serial":"R1",)", "invalid json"},
      {R"({"serial":7,"name":"x"})", "invalid json"},
  };
  // A serial that is a number is refused as bad JSON, while a missing name reads as empty and gets
  // the message about choosing a device.
  for (const auto& c : cases) {
    const auto reply = rename(c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // A path of blanks counts as no adb at all.
  core.setReply("/api/config", 200, json::Value::object({{"adb_path", " "}}));
  EXPECT_EQ(rename(R"({"serial":"R1","name":"Касса"})").body,
            "{\"ok\":false,\"error\":\"ADB не настроен\"}\n");
  // Covers every request above: none got as far as the connector.
  EXPECT_TRUE(connectorWrites().empty());
}

TEST_F(NamingTest, ANameStaysDirtyWhileTheCentralServiceIsDownAndIsConfirmedOnceItReturns) {
  // The id has no dash, so the device id becomes "cc600-agent-8f1c2a".
  device.putSetting("secure", "android_id", "8f1c2a");
  // Blanks, quotes and shell words: the Agent must get exactly this, and the device run nothing.
  const std::string name = "Касса 2 'угол' \"A&B\"; $(reboot)";
  const json::Value local = renamed("R1", name);
  EXPECT_EQ(json::write(*local.find("central_sync")), "false");
  EXPECT_EQ(json::write(*local.find("central")), "null");
  EXPECT_EQ(local.find("device_id")->asString(), "cc600-agent-8f1c2a");
  EXPECT_EQ(local.find("match")->asString(), "локальный идентификатор устройства");
  EXPECT_EQ(local.find("message")->asString(),
            "Название сохранено локально; после восстановления связи оно будет отправлено на "
            "сервер");
  EXPECT_EQ(json::write(*local.find("updated_at_ms")), std::to_string(kAskedAt));
  // Exactly one write: without the central service's answer there is no confirming one.
  EXPECT_EQ(
      connectorWrites(),
      std::vector<std::string>{json::write(json::Value::object({{"device_id", "cc600-agent-8f1c2a"},
                                                                {"name", name},
                                                                {"updated_at_ms", kAskedAt},
                                                                {"dirty", true}}))});
  EXPECT_EQ(device.agent()["name"], name);
  // The last word of the last shell command is the whole name, so the device's shell did not split
  // or expand it.
  EXPECT_EQ(device.shellLog().back().back(), name);

  // The service returns another name, with blanks around it, and a time of its own; both must win
  // over what was asked.
  central.answer("/api/connector/manager/device/rename", 200,
                 R"({"ok":true,"name":" Касса 2 (центр) ","updated_at_ms":1767225699000})");
  const json::Value synced = renamed("R1", name);
  EXPECT_EQ(json::write(*synced.find("central_sync")), "true");
  EXPECT_EQ(synced.find("name")->asString(), "Касса 2 (центр)");
  EXPECT_EQ(json::write(*synced.find("updated_at_ms")), "1767225699000");
  EXPECT_EQ(synced.find("message")->asString(),
            "Название сохранено на сервере, в Connector и Agent");
  const auto writes = connectorWrites();
  // One dirty write from the first rename, then a dirty and a clean one from the second.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], json::write(json::Value::object({{"device_id", "cc600-agent-8f1c2a"},
                                                        {"name", "Касса 2 (центр)"},
                                                        {"updated_at_ms", 1767225699000},
                                                        {"dirty", false}})));
  // Two, as the peer also recorded the request it answered with 503.
  const auto sent = central.received("/api/connector/manager/device/rename");
  ASSERT_EQ(sent.size(), 2u);
  // The service is sent the name as asked and no dirty member.
  EXPECT_EQ(
      json::write(sent[1].body),
      json::write(json::Value::object(
          {{"device_id", "cc600-agent-8f1c2a"}, {"name", name}, {"updated_at_ms", kAskedAt}})));
  // The device gets the name the central service settled on, not the one typed.
  EXPECT_EQ(device.agent()["name"], "Касса 2 (центр)");
}

TEST_F(NamingTest, TheCentralTimeIsTakenOnlyWhenItIsAWholeNumberAboveZero) {
  const struct {
    std::string updatedAt;
    std::int64_t taken;
  } cases[] = {
      {"", kAskedAt},
      {R"(,"updated_at_ms":0)", kAskedAt},
      {R"(,"updated_at_ms":-5)", kAskedAt},
      {R"(,"updated_at_ms":"soon")", kAskedAt},
      {R"(,"updated_at_ms":12.5)", kAskedAt},
      {R"(,"updated_at_ms":" 1767225600123 ")", 1767225600123},
  };
  for (const auto& c : cases) {
    // The fragment goes in before the closing brace, so the empty one yields a reply with no time
    // at all.
    central.answer("/api/connector/manager/device/rename", 200,
                   R"({"ok":true)" + c.updatedAt + "}");
    const json::Value reply = renamed("R1", "Касса");
    EXPECT_EQ(json::write(*reply.find("updated_at_ms")), std::to_string(c.taken)) << c.updatedAt;
    // These replies carry no name, so the asked one stays.
    EXPECT_EQ(reply.find("name")->asString(), "Касса");
  }
}

// The connector stamps a local rename past a name it holds from a clock that ran ahead: the
// central service gets the stamp the connector applied, so that the rename stays the newer one
// there too.
TEST_F(NamingTest, TheCentralServiceGetsTheStampTheConnectorApplied) {
  // A year and one millisecond ahead. The product is 31,536,000,000, beyond 32 bits, hence the
  // std::int64_t factor at its start.
  const std::int64_t applied = kAskedAt + std::int64_t{365} * 24 * 3600 * 1000 + 1;
  connector.answer(
      "/api/local/device/name", 200,
      R"({"ok":true,"dirty":true,"name":"Касса","updated_at_ms":)" + std::to_string(applied) + "}");
  central.answer("/api/connector/manager/device/rename", 200, R"({"ok":true})");
  const json::Value reply = renamed("R1", "Касса");
  EXPECT_EQ(json::write(*reply.find("updated_at_ms")), std::to_string(applied));
  // The later stamp must reach the central service and the clean write alike, not the time of the
  // test clock.
  const auto sent = central.received("/api/connector/manager/device/rename");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(*sent[0].body.find("updated_at_ms")), std::to_string(applied));
  const auto writes = connectorWrites();
  ASSERT_EQ(writes.size(), 2u);
  // No Android ID is set and the Agent reports no id, so the serial R1 gives the device id.
  EXPECT_EQ(writes[1], json::write(json::Value::object({{"device_id", "cc600-agent-R1"},
                                                        {"name", "Касса"},
                                                        {"updated_at_ms", applied},
                                                        {"dirty", false}})));
}

TEST_F(NamingTest, TheTerminalIsMatchedByIdThenNameThenAddress) {
  // The Agent reports the id of a fleet record in another letter case.
  device.setAgent({{"device_id", "CC600-Agent-A1"}, {"name", "Касса 1"}});
  // Both records fit the name "Касса 1" when letter case is ignored, so only the id can tell them
  // apart; the right record stands second, so taking the first one would show.
  connector.answer("/api/local/devices", 200, R"({"devices":[
      {"device_id":"cc600-agent-a0","agent_version":"3.2","name":"касса 1","ip":"10.0.0.5"},
      {"device_id":"cc600-agent-a1","agent_version":"3.2","name":"Касса 1","ip":"10.0.0.7"}]})");
  // The reason quotes the id as the terminal reported it, not as the fleet spells it.
  EXPECT_EQ(json::write(renamed("R1", "Касса").find("match")->asString()),
            "\"совпадение идентификатора CC600-Agent-A1\"");

  // Two Agents hold the reported name: the address decides.
  device.setAgent({{"device_id", "unknown-7"}, {"name", "Касса 1"}});
  // Only the second record has this address; the prefix length is cut off before comparing.
  device.setAddresses({{"wlan0", "10.0.0.7/24"}});
  const json::Value byAddress = renamed("R1", "Касса");
  EXPECT_EQ(byAddress.find("match")->asString(), "совпадение IP 10.0.0.7");
  EXPECT_EQ(byAddress.find("device_id")->asString(), "cc600-agent-a1");

  // No Agent anywhere and none answering: the serial gives the id.
  connector.answer("/api/local/devices", 200, R"({"devices":[]})");
  // Were the Agent still reporting "unknown-7", that id would come before the serial and, having a
  // dash, be used unchanged.
  device.setPackages({});
  const json::Value bySerial = renamed("R1", "Касса");
  EXPECT_EQ(bySerial.find("device_id")->asString(), "cc600-agent-R1");
  EXPECT_EQ(bySerial.find("match")->asString(), "локальный идентификатор устройства");
}

TEST_F(NamingTest, AConnectorThatRefusesTheNameChangesNothingElse) {
  connector.answer("/api/local/device/name", 400, R"({"ok":false,"error":"bad"})");
  const auto reply = rename(R"({"serial":"R1","name":"Касса"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(parsed(reply).find("error")->asString().starts_with(
      "локальный Connector не сохранил имя: local connector HTTP 400"))
      << reply.body;
  // The first connector write is the gate: after its refusal neither the central service nor the
  // device hears of the name.
  EXPECT_TRUE(central.received("/api/connector/manager/device/rename").empty());
  EXPECT_EQ(device.agent()["name"], "");
}

}  // namespace
}  // namespace scanlume::manager
