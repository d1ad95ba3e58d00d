#pragma once

// A USB-attached terminal and the store's real connector for the terminal tools' tests: the
// fake adb holds the terminal (its Agent and Client reach the connector over loopback), the
// connector runs as a child process over a data folder of the test, and the manager's calls go
// through the program's own clients. Pauses of the code under test pass at once and move the
// time the terminal's apps stamp their state with.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock/pause_recording_clock.h"
#include "internal/files/files.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "manager/components/package_cache.h"
#include "manager/shell/clients/clients.h"
#include "manager/tooling/authorisation/authorisation.h"
#include "testing/fakeadb/device_clock.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::testing {

inline constexpr std::string_view kAgentPackage = "com.test.agent";
inline constexpr std::string_view kClientPackage = "com.test.client";
inline constexpr std::string_view kAgentCode = "4417";

class ConnectedTerminalTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fakeadb::FakeAdb adb{dir.path(), SCANLUME_FAKE_ADB_BIN};
  clock::PauseRecordingClock pauses{clock::systemClock().now()};
  fakeadb::DeviceClock clock{adb, pauses};
  EventLog events{DataFolder{dir.path()}};
  JobRegistry jobs{events, clock};
  FleetCache cache{dir.path()};
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  std::filesystem::path connectorData = dir.path() / "connector";
  std::uint16_t port = testsupport::freeLoopbackPort();
  std::string connectorURL = fmt::format("http://127.0.0.1:{}", port);
  ServiceClients clients{coreClient, http, clock::systemClock(), connectorURL};
  FleetContext fleet{
      .connector =
          [this](std::string_view method, std::string_view path, const json::Value* body) {
            return clients.connectorRequest(method, path, body);
          },
      .central =
          [this](std::string_view method, std::string_view path, const json::Value* body) {
            return clients.centralRequest(method, path, body);
          },
      .cache = cache,
      .events = events,
      .clock = clock};
  AuthorisationContext auth{
      .adb = {.clock = clock, .jobs = jobs, .agentPackage = std::string(kAgentPackage)},
      .clientPackage = std::string(kClientPackage),
      .connector = fleet.connector,
      .fleet = fleet};
  std::unique_ptr<testsupport::ProgramUnderTest> connector;

  void SetUp() override {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.local_device_code = std::string(kAgentCode);
    ASSERT_TRUE(runtimecfg::ConfigStore(connectorData).save(config));
    connector = std::make_unique<testsupport::ProgramUnderTest>(
        SCANLUME_CONNECTOR_BIN,
        std::map<std::string, std::string>{
            {"SCANLUME_CONNECTOR_DATA", connectorData.string()},
            {"SCANLUME_CONNECTOR_LISTEN", fmt::format("127.0.0.1:{}", port)},
            {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}});
    ASSERT_TRUE(connector->waitUntilListening(port)) << "the connector did not start";
    // The core names the connector as the terminals' server; the central service is not set.
    core.setReply("/api/status", 200,
                  json::Value::object(
                      {{"ok", true},
                       {"connector", json::Value::object({{"device_server_url", connectorURL}})}}));
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst-1"},
                                       {"machine_id", "m-1"},
                                       {"adb_path", adb.program().string()}}));
  }

  // A terminal with the Agent and the Client installed, nothing configured.
  fakeadb::Device addTerminal(const std::string& serial, const std::string& androidID) const {
    fakeadb::Device device = adb.addDevice(serial);
    device.setPackages({{.name = std::string(kAgentPackage), .agent = true, .version = "3.2"},
                        {.name = std::string(kClientPackage), .client = true, .version = "2.7"}});
    device.setAgent({{"agent_version", "3.2"}, {"autostart", "true"}});
    device.putSetting("secure", "android_id", androidID);
    device.setAddresses({{"wlan0", "192.168.31.40/24"}});
    return device;
  }

  // The connector's registry as it is on disk.
  std::vector<json::Value> connectorDevices() const {
    std::vector<json::Value> records;
    auto content = files::readFile(connectorData / "devices.json");
    if (!content) return records;
    auto parsed = json::parse(*content);
    if (!parsed) return records;
    const json::Value* list = parsed->isObject() ? parsed->find("devices") : &*parsed;
    if (list && list->isArray()) records = list->asArray();
    return records;
  }

  // The job's lines without their time stamps.
  std::vector<std::string> lines(const Job& job) const {
    std::vector<std::string> result;
    const json::Value view = jobs.view(job);
    for (const json::Value& line : view.find("Logs")->asArray()) {
      const std::string& text = line.asString();
      const std::size_t start = text.find("  ");
      result.push_back(start == std::string::npos ? text : text.substr(start + 2));
    }
    return result;
  }

  // Serves the route under test on a loopback port of its own.
  void serve(httpserver::Handler route) { routeServer_.start(std::move(route)); }
  // One request to the served route.
  httpclient::Response post(const std::string& body, const std::string& method = "POST") {
    httpclient::Request request;
    request.method = method;
    request.url = routeServer_.url() + "/";
    request.body = body;
    auto reply = http.send(request);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : httpclient::Response{};
  }

  // A component in the package cache as a verified download leaves it: an APK stand-in of the
  // fake adb ("package=", "version=", "app=" lines) and, when given, its version's side file.
  static void publish(const PackageCache& packages, const std::string& key, const std::string& apk,
                      const std::string& version) {
    std::filesystem::create_directories(packages.folder());
    std::ofstream(packages.componentPath(key)) << apk;
    if (!version.empty()) {
      ASSERT_TRUE(packages.saveComponentVersion(key, version));
    }
  }

  // The event log's text.
  std::string eventLog() const { return events.tail(1 << 20); }

 private:
  httpserver::testing::Peer routeServer_;
};

}  // namespace scanlume::manager::testing
