/*
 * Sends queries through the probe route and compares the JSON that comes back, mostly as whole
 * text, so a changed key, order or default fails a test. SetUp gives a common start: central
 * status calls that fail, a connector with no devices, a catalog of four components and an Android
 * id. Each test then installs package versions, sets the Agent's status and replaces the answers
 * it cares about. Calls recorded by the fakes and files left on the device show whether
 * DroidVNC-NG was set up.
 */
#include "manager/tooling/probe/probe_device.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "manager/tooling/naming/naming_test_support.h"
#include "manager/tooling/vnc/droidvnc_files.h"

namespace scanlume::manager {
namespace {

using testing::DeviceToolsTest;
using testing::kNow;

constexpr std::string_view kAgent = testing::kTestAgentPackage;
// Given to the context as clientPackage, so the probe asks for the same package that install()
// puts on the device.
constexpr std::string_view kClient = "com.test.client";

// The probe route over loopback, the device in the fake adb, the connector, the central service
// (fleet, component catalog, device configuration) and the manager core in process.
class ProbeTest : public DeviceToolsTest {
 protected:
  // Members are initialised in the order declared: `catalogs` uses `packages`, and `context`
  // refers to `catalogs`, so this order must stay.
  PackageCache packages{DataFolder{dir.path()}};
  ComponentCatalogs catalogs{{http, coreClient, packages, adbClock}};
  ProbeContext context{.adb = naming.adb,
                       .clientPackage = std::string(kClient),
                       .catalogs = catalogs,
                       .fleet = fleet,
                       .vnc = {.services = clients, .core = coreClient, .naming = naming}};

  void SetUp() override {
    DeviceToolsTest::SetUp();
    // With both central status calls answering 503, a fleet record seen by a test comes from the
    // connector's device list.
    central.answer("/api/connector/manager/fleet/status", 503, R"({"detail":"down"})");
    central.answer("/api/connector/manager/status", 503, R"({"detail":"down"})");
    // The spaces in " 3.2 " check that targets are trimmed. manager_windows has no counterpart on
    // the terminal: it appears among the targets but not in needs_update.
    central.answer("/api/components/catalog", 200, R"({"ok":true,"components":[
      {"key":"agent","version":" 3.2 "},{"key":"client","version":"2.1"},
      {"key":"droidvnc","version":"2.1"},{"key":"manager_windows","version":"1.0"}]})");
    central.answer("/api/connector/manager/device-config", 200,
                   R"({"vnc_password":"pw","vnc_port":5901})");
    connector.answer("/api/local/devices", 200, R"({"devices":[]})");
    connector.answer("/api/local/device/vnc", 200, R"({"ok":true,"online":false,"enabled":true})");
    // The device id expected wherever the Agent reports none.
    device.putSetting("secure", "android_id", "8f1c2a");
  }

  // An empty version leaves that package out, so install("", "", "") gives a terminal with none of
  // the three.
  void install(std::string agent, std::string client, std::string droidVnc) {
    std::vector<fakeadb::Package> installed;
    if (!agent.empty()) {
      installed.push_back({.name = std::string(kAgent), .agent = true, .version = agent});
    }
    if (!client.empty()) installed.push_back({.name = std::string(kClient), .version = client});
    if (!droidVnc.empty()) {
      installed.push_back({.name = std::string(kDroidVncPackage), .version = droidVnc});
    }
    device.setPackages(installed);
  }

  // The query is set inside the handler, just before the route reads it.
  httpserver::testing::RawResponse probe(const std::string& query) {
    return call(
        [this, query](httpserver::Request& request, httpserver::ResponseWriter& w) {
          request.rawQuery = query;
          deviceProbeRoute(context)(request, w);
        },
        "GET");
  }

  // Returns the "probe" member written back as JSON text, with its keys in the reply's order, so
  // that a test can compare it with one literal.
  std::string probed(const std::string& query) {
    const auto reply = probe(query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json::Value body = parsed(reply);
    EXPECT_EQ(json::write(*body.find("ok")), "true");
    return json::write(*body.find("probe"));
  }

  // Searches every word of every recorded adb call. The slash limits the match to paths below the
  // folder, so reading the package's version, which the probe does for any profile, does not count
  // as touching it.
  bool droidVncTouched() const {
    for (const fakeadb::Words& call : adb.calls()) {
      for (const std::string& word : call) {
        if (word.find("droidvnc_ng/") != std::string::npos) return true;
      }
    }
    return false;
  }
};

// The cases need the route's checks to run in order: serial, configuration, adb path, then the
// device itself.
TEST_F(ProbeTest, TheRouteNeedsASerialAndTheCoresAdbPath) {
  const auto failure = [](std::string_view error) {
    return "{\"ok\":false,\"error\":\"" + std::string(error) + "\"}\n";
  };
  // %20 decodes to a space, which trimming turns into an empty serial.
  EXPECT_EQ(probe("serial=%20&profile=cc600").body, failure("устройство не выбрано"));
  // A JSON null counts as no path: the configuration was read, so the answer is 400 and not 502.
  core.setReply("/api/config", 200, json::Value::object({{"adb_path", nullptr}}));
  auto reply = probe("serial=R1");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, failure("ADB не настроен"));
  core.setReply("/api/config", 500, json::Value::object({{"error", "config.json damaged"}}));
  reply = probe("serial=R1");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, failure("config.json damaged"));

  // Now the adb path is good and the request reaches the wait; R9 is not attached, and the wait's
  // own error text becomes the reply.
  core.setReply("/api/config", 200, json::Value::object({{"adb_path", adb.program().string()}}));
  reply = probe("serial=R9");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, failure("ADB-устройство R9 не найдено (error: device 'R9' not found)"));
}

TEST_F(ProbeTest, AKnownCC600IsAnUpdateAndItsRemoteScreenIsSetUpOnTheWay) {
  // Client 2.0 against a target of 2.1 is the one difference, hence needs_update holds just
  // "client".
  install("3.2", "2.0", "2.1");
  device.setAgent({{"device_id", "agent-r1"},
                   {"name", "old name"},
                   {"agent_version", "3.2"},
                   {"server_url", "http://10.0.0.2:8096"},
                   {"device_owner", "true"}});
  // The id differs from the Agent's in case and still matches. The record's trimmed name wins over
  // "old name", and a last sighting 10 s before kNow counts as online.
  connector.answer(
      "/api/local/devices", 200,
      R"({"devices":[{"device_id":"AGENT-R1","name":" Касса 1 ","agent_version":"3.2",)"
      R"("last_seen_at":)" +
          std::to_string(kNow - 10) + "}]}");
  // No profile is given, so this also covers the default, kProfileCC600.
  EXPECT_EQ(
      probed("serial=R1"),
      R"({"serial":"R1","device_id":"agent-r1","device_name":"Касса 1","prepared":true,)"
      R"("agent_configured":true,"token_set":false,"device_owner":true,"agent_online":true,)"
      R"("versions":{"agent":"3.2","client":"2.0","droidvnc":"2.1"},)"
      R"("targets":{"agent":"3.2","client":"2.1","droidvnc":"2.1","manager_windows":"1.0"},)"
      R"("needs_update":["client"],"warnings":["токен Agent будет восстановлен автоматически"],)"
      R"("up_to_date":false,"mode":"update"})");
  // DroidVNC-NG is already at its target version, yet the set-up ran: defaults.json holds the
  // password and port from the central answer, and the marker file is there.
  const std::string folder(kDroidVncFolder);
  EXPECT_EQ(device.file(folder + "/defaults.json"), droidVncFiles("pw", 5901, "").defaultsFile);
  EXPECT_TRUE(device.file(folder + "/" + std::string(kTestedMarkerName)));
}

TEST_F(ProbeTest, ATerminalWithoutTheAgentIsAFirstPreparation) {
  install("", "", "");
  EXPECT_EQ(probed("serial=R1&profile=cc600"),
            R"({"serial":"R1","device_id":"8f1c2a","device_name":"","prepared":false,)"
            R"("agent_configured":false,"token_set":false,"device_owner":false,)"
            R"("agent_online":false,"versions":{"agent":"","client":"","droidvnc":""},)"
            R"("targets":{"agent":"3.2","client":"2.1","droidvnc":"2.1","manager_windows":"1.0"},)"
            R"("needs_update":["agent","client","droidvnc"],"warnings":[],"up_to_date":false,)"
            R"("mode":"prepare"})");
  // Without DroidVNC-NG installed the set-up does not start, so its configuration is not
  // requested.
  EXPECT_TRUE(central.received("/api/connector/manager/device-config").empty());
}

TEST_F(ProbeTest, AKeyboardTerminalNeverTouchesDroidVnc) {
  install("3.2", "2.1", "2.1");
  // The Agent gives no device_id, so the reply carries the Android id. Device Owner is false here
  // without a warning, unlike on a CC600.
  device.setAgent({{"agent_version", "3.2"}, {"server_url", "http://10.0.0.2:8096"}});
  EXPECT_EQ(probed("serial=R1&profile=android_keyboard"),
            R"({"serial":"R1","device_id":"8f1c2a","device_name":"","prepared":true,)"
            R"("agent_configured":true,"token_set":false,"device_owner":false,)"
            R"("agent_online":false,"versions":{"agent":"3.2","client":"2.1","droidvnc":"2.1"},)"
            R"("targets":{"agent":"3.2","client":"2.1","droidvnc":"2.1","manager_windows":"1.0"},)"
            R"("needs_update":[],"warnings":[],"up_to_date":true,"mode":"update"})");
  EXPECT_FALSE(droidVncTouched());
}

TEST_F(ProbeTest, AFailedRemoteScreenSetUpIsTheFirstWarningAndListsDroidVnc) {
  install("3.2", "2.1", "2.1");
  device.setAgent({{"agent_version", "3.2"}, {"server_url", "http://10.0.0.2:8096"}});
  // Both sources of the device configuration fail; the warning carries the central service's
  // message, not the core's "no bundle".
  central.answer("/api/connector/manager/device-config", 503, R"({"detail":"central down"})");
  core.setReply("/api/device-config", 500, json::Value::object({{"error", "no bundle"}}));
  const json::Value probe = json::parse(probed("serial=R1")).value();
  EXPECT_EQ(json::write(*probe.find("warnings")),
            R"(["настройка DroidVNC: central down","Device Owner не подтверждён"])");
  // All three versions match their targets, so "droidvnc" is listed because of the failed set-up
  // alone.
  EXPECT_EQ(json::write(*probe.find("needs_update")), R"(["droidvnc"])");
  EXPECT_EQ(json::write(*probe.find("up_to_date")), "false");
}

}  // namespace
}  // namespace scanlume::manager
