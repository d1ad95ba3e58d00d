// The fleet view and terminal naming of the built manager, over the real manager core and
// connector, the fake central service and the fake adb playing a USB-attached terminal's Agent.

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/store.h"
#include "manager/program_test_support.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/fakecentral/manager_api.h"

namespace scanlume::manager {
namespace {

// The fake terminal lists this package as its Agent.
constexpr std::string_view kAgentPackage = "com.scanlume.agent";

// An unreadable body becomes a null value, so a test goes on to its own expectation and prints
// what it got.
json::Value parsedOrNull(const std::string& body) {
  auto value = json::parse(body);
  return value ? std::move(*value) : json::Value();
}

std::string textOf(const json::Value& record, std::string_view key) {
  return json::defaultText(record.find(key));
}

// Runs one store against a central service, a connector and a terminal that the test can inspect
// directly. SetUp must save the configuration before the test starts the connector and the
// manager, since it tells them where the two fakes are.
struct FleetProgram : ManagerBesideConnector {
  // Held by pointer so that a test can reset it and take the central service away midway.
  std::unique_ptr<fakecentral::ManagerApi> central = fakecentral::ManagerApi::start().value();
  fakeadb::FakeAdb adb{programData.path() / "adb", SCANLUME_FAKE_ADB_BIN};
  httpclient::Client http;

  // The store's configuration: the central service's address, the connector, installation and
  // machine it knows the store's manager by, and the fake adb.
  void SetUp() override {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.server_url = central->url();
    config.installation_id = fakecentral::ManagerIdentity{}.installationID;
    config.machine_id = fakecentral::ManagerIdentity{}.machineID;
    config.adb_path = adb.program().string();
    config.bundle.payload.connector_id = fakecentral::ManagerIdentity{}.connectorID;
    ASSERT_TRUE(runtimecfg::ConfigStore(dataFolder).save(config));
  }

  // Asks the connector directly, past the manager, so that its own records can be compared with
  // the manager's answers. A failed call is recorded as a test failure and yields a null value or
  // the parsed error body; the test is not stopped.
  json::Value connectorCall(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    httpclient::Request request;
    request.method = method;
    request.url = loopbackURL(connectorPort) + path;
    request.body = body;
    auto reply = http.send(request);
    EXPECT_TRUE(reply && reply->ok()) << path << ": " << (reply ? reply->body : "no reply");
    return parsedOrNull(reply ? reply->body : "");
  }
  // The connector's terminals by device id.
  std::map<std::string, json::Value> connectorDevices() {
    std::map<std::string, json::Value> byID;
    // Kept in a named value because `devices` points into it.
    const json::Value list = connectorCall("GET", "/api/local/devices");
    const json::Value* devices = list.find("devices");
    if (!devices || !devices->isArray()) return byID;
    for (const json::Value& device : devices->asArray()) {
      // With a repeated device_id the later record replaces the earlier one.
      byID[textOf(device, "device_id")] = device;
    }
    return byID;
  }
  // A status other than 200 fails the test but the body is still parsed, so the later comparison
  // shows it too.
  json::Value fleet() {
    const RawResponse reply = call("GET", "/api/fleet/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsedOrNull(reply.body);
  }
};

// Each record's id, name and where its state comes from.
std::vector<std::string> summary(const json::Value& fleet) {
  std::vector<std::string> lines;
  const json::Value* devices = fleet.find("devices");
  // Without a device array the whole answer becomes the single line, so a failed comparison prints
  // what came instead.
  if (!devices || !devices->isArray()) return {json::write(fleet)};
  for (const json::Value& device : devices->asArray()) {
    lines.push_back(textOf(device, "device_id") + " " + textOf(device, "name") + " " +
                    textOf(device, "online_source"));
  }
  return lines;
}

// cc600-agent-r1 is known to the central service and, once activated, to the connector;
// cc600-agent-w7 only to the central service. The test follows both through the merged view, a
// rename, and the loss of the central service.
TEST_F(FleetProgram, TheFleetMergesBothSidesAndANameReachesAllThree) {
  central->devices().setDevices({json::Value::object({{"device_id", "cc600-agent-r1"},
                                                      {"name", "Касса 1"},
                                                      {"device_type", "cc600"},
                                                      {"agent_version", "3.2"}}),
                                 json::Value::object({{"device_id", "cc600-agent-w7"},
                                                      {"name", "Склад"},
                                                      {"device_type", "cc600"},
                                                      {"agent_version", "3.1"}})});
  // "R1" is the adb serial. The Agent's device_id below is what ties that serial to the record
  // cc600-agent-r1.
  fakeadb::Device terminal = adb.addDevice("R1");
  terminal.setPackages({{.name = std::string(kAgentPackage), .agent = true, .version = "3.2"}});
  terminal.setAgent({{"device_id", "cc600-agent-r1"}});
  // A fatal assertion inside a helper leaves only the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(startConnector());
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  CoreCleanup cleanup{corePort};
  ASSERT_NO_FATAL_FAILURE(openPage());

  // The terminal prepared over USB is activated at the connector, as the preparation does.
  const json::Value activated = connectorCall(
      "POST", "/api/local/device/activate",
      R"({"device_id":"cc600-agent-r1","device_type":"cc600","name":"R1","hardware_id":"R1"})");
  // Kept to check below that the fleet view does not give it to the page.
  const std::string deviceToken = textOf(activated, "device_token");
  ASSERT_FALSE(deviceToken.empty()) << json::write(activated);

  const json::Value merged = fleet();
  // One line per terminal, although r1 is on both sides: its source is the connector, yet its name
  // is the central "Касса 1" and not the "R1" given at activation.
  EXPECT_EQ(summary(merged), (std::vector<std::string>{"cc600-agent-r1 Касса 1 local_connector",
                                                       "cc600-agent-w7 Склад central_server"}))
      << json::write(merged);
  EXPECT_EQ(json::write(merged).find(deviceToken), std::string::npos);

  // The page names the terminal by its serial; the manager has to find the device id itself, which
  // `match` in the answer explains.
  const RawResponse renamed =
      call("POST", "/api/device/name", R"({"serial":"R1","name":"Касса 2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const json::Value answer = parsedOrNull(renamed.body);
  EXPECT_EQ(textOf(answer, "device_id"), "cc600-agent-r1");
  EXPECT_EQ(textOf(answer, "match"), "совпадение идентификатора cc600-agent-r1");
  EXPECT_EQ(textOf(answer, "central_sync"), "true") << renamed.body;
  // The new name is read at each place that holds it: the connector, the central service and the
  // Agent on the terminal.
  const json::Value local = connectorDevices()["cc600-agent-r1"];
  EXPECT_EQ(textOf(local, "name"), "Касса 2");
  // Confirmed by the central service: no longer marked as waiting to be sent.
  EXPECT_EQ(local.find("name_dirty"), nullptr) << json::write(local);
  EXPECT_EQ(textOf(central->devices().devices()[0], "name"), "Касса 2");
  EXPECT_EQ(terminal.agent()["name"], "Касса 2");
  EXPECT_EQ(summary(fleet())[0], "cc600-agent-r1 Касса 2 local_connector");

  // The central service gone: the connector's terminal and the cached one, from local data.
  central.reset();
  // The last fleet call before this one already showed "Касса 2", and the name has to survive
  // without the central service. The view still answers 200, marks itself autonomous and gives the
  // reason in central_error.
  const json::Value autonomous = fleet();
  EXPECT_EQ(textOf(autonomous, "autonomous"), "true") << json::write(autonomous);
  EXPECT_FALSE(textOf(autonomous, "central_error").empty());
  // cc600-agent-w7 was never activated at the connector, yet it stays listed, with central_server
  // still as its source.
  EXPECT_EQ(summary(autonomous), (std::vector<std::string>{"cc600-agent-r1 Касса 2 local_connector",
                                                           "cc600-agent-w7 Склад central_server"}));
}

}  // namespace
}  // namespace scanlume::manager
