// An MK500 terminal prepared through the real programs, as a store has them: the connector with
// the store's 1C service and its device server on a LAN address, the manager core, and the
// desktop manager with the Windows CE helper beside it, over the Remote API stand-in and the
// MK500 simulator. The central service is the fake one, with the store's catalog of terminal
// programs and its device configuration. Everything runs in a network namespace of the test's
// own, where the fixed ports are free and a dummy interface gives the computer a LAN address.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "internal/files/files.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/namespace_test_support.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/product_method.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakewintools/fake_tools.h"
#include "testing/mk500sim/simulated_terminal.h"
#include "testing/support/eventually.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
using testsupport::ProgramUnderTest;

// The computer's LAN address, on a dummy interface of the namespace; where the kernel has no
// dummy interfaces (a container without the module), on one end of a pair of virtual Ethernet
// interfaces, both ends in the namespace.
constexpr std::string_view kLanAddress = "10.77.0.1";
const std::string kNamespaceSetup =
    "ip link set lo up && { ip link add d0 type dummy 2>/dev/null || "
    "{ ip link add d0 type veth peer name d1 && ip link set d1 up; }; } && "
    "ip addr add 10.77.0.1/24 dev d0 && ip link set d0 up";
constexpr std::string_view kIni = "\\Application\\MK500Scanlume\\Mk500Scanlume.ini";
constexpr std::string_view kDeviceID = "MK5-E2E-0001";

class WinceProgram {
 public:
  void run();

 private:
  void startCentralAnd1C();
  void writeStoreConfiguration();
  void startPrograms();
  httpclient::Response call(std::string method, std::string url, std::string body = {},
                            std::string_view header = "", std::string token = {});
  httpclient::Response manager(std::string method, std::string_view path, std::string body = {}) {
    return call(std::move(method), "http://127.0.0.1:8097" + std::string(path), std::move(body),
                "X-Corvel-Manager-Session", session_);
  }
  json::Value jobWhenDone(const std::string& id);

  testsupport::TempDir dir_;
  fs::path data_ = dir_.path() / "Scanlume Connector";
  testing::mk500::SimulatedTerminal terminal_;
  testing::FakeWindowsTools tools_;
  std::unique_ptr<fakecentral::ManagerApi> central_;
  std::unique_ptr<fake1c::Service> oneC_;
  std::unique_ptr<ProgramUnderTest> connector_;
  std::unique_ptr<ProgramUnderTest> core_;
  std::unique_ptr<ProgramUnderTest> manager_;
  httpclient::Client http_;
  std::string session_;
};

void WinceProgram::startCentralAnd1C() {
  central_ = fakecentral::ManagerApi::start().value();
  auto& components = central_->components();
  components.publish("mk500_app", "MK500 Scanlume", "31.8", "MK500 Scanlume 31.8");
  components.publish("mk500_updater", "MK500 Updater / Agent", "31.10", "agent version=31.10\n");
  components.publish("cerdisp_wince", "CerDisp для MK500", "2.0", "CERDISP2");
  components.publish(
      "cerhost_windows", "CeRHost для Windows", "1.0",
      files::readFile(testing::FakeWindowsTools::folder() / "CeRHost.exe").value_or(""));
  central_->devices().setConfig(json::Value::object({{"store_id", 7},
                                                     {"store_name", "Магазин у дома"},
                                                     {"store_code", "0012"},
                                                     {"vnc_password", "2468"},
                                                     {"vnc_port", 5900},
                                                     {"mk500_voice_enabled", true}}));

  oneC_ = fake1c::Service::start().value();
  oneC_->setCatalog({fake1c::sampleProduct(1, "89.90")});
  fake1c::serveProducts(*oneC_, std::make_shared<fake1c::ProductMethod>());
}

void WinceProgram::writeStoreConfiguration() {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = central_->url();
  config.installation_id = "inst-1";
  config.machine_id = "machine-1";
  config.installation_token = "install-token";
  config.source_connection_mode = "ws";
  config.ws_base_url = oneC_->url();
  runtimecfg::BundlePayload payload;
  payload.store_id = 7;
  payload.store_name = "Магазин у дома";
  payload.central_url = central_->url();
  payload.connector_id = "conn-1";
  payload.installation_id = "inst-1";
  config.bundle = central_->signer().bundle(payload);
  ASSERT_TRUE(runtimecfg::ConfigStore(data_).save(config));
}

void WinceProgram::startPrograms() {
  const std::map<std::string, std::string> env = {
      {"ProgramData", dir_.path().string()},
      {"SCANLUME_CONNECTOR_DATA", data_.string()},
      {"SCANLUME_CENTRAL_PUBLIC_KEY", central_->signer().publicKey()},
      {"SCANLUME_WINDOWS_TOOLS", testing::FakeWindowsTools::folder().string()},
      {"SCANLUME_RAPI_LIBRARY", SCANLUME_FAKE_RAPI},
  };
  // The ports are the programs' own: the namespace has them free.
  core_ = std::make_unique<ProgramUnderTest>(SCANLUME_MANAGER_CORE_BIN, env);
  ASSERT_TRUE(core_->waitUntilListening(9098));
  manager_ = std::make_unique<ProgramUnderTest>(std::vector<std::string>{SCANLUME_MANAGER_BIN},
                                                testsupport::environmentWith(env, {"DISPLAY"}));
  ASSERT_TRUE(manager_->waitUntilListening(8097));
  const std::string page = call("GET", "http://127.0.0.1:8097/").body;
  const std::string marker = "name=\"corvel-manager-session\" content=\"";
  const std::size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  session_ = page.substr(at + marker.size(), 64);

  // The terminal programs come into the package cache from the central catalog. The manager
  // core ends the connector after it saves the configuration (the service would start it
  // again), so the connector starts once the cache is filled.
  const auto synced =
      manager("POST", "/api/components/sync",
              R"({"keys":["mk500_app","mk500_updater","cerdisp_wince","cerhost_windows"]})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  // Windows runs any cached .exe; here the remote-display stand-in needs its execute bit.
  fs::permissions(data_ / "packages" / "CeRHost.exe", fs::perms::owner_exec, fs::perm_options::add);

  connector_ = std::make_unique<ProgramUnderTest>(SCANLUME_CONNECTOR_BIN, env);
  ASSERT_TRUE(connector_->waitUntilListening(8096));
}

httpclient::Response WinceProgram::call(std::string method, std::string url, std::string body,
                                        std::string_view header, std::string token) {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (!body.empty()) {
    request.body = std::move(body);
    request.headers.set("Content-Type", "application/json");
  }
  if (!header.empty()) request.headers.set(header, token);
  auto response = http_.send(request);
  EXPECT_TRUE(response) << response.error().message;
  return response ? *response : httpclient::Response{};
}

json::Value WinceProgram::jobWhenDone(const std::string& id) {
  json::Value job;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const auto reply = json::parse(manager("GET", "/api/job?id=" + id).body);
        const json::Value* found = reply ? reply->find("job") : nullptr;
        job = found ? *found : json::Value();
        const json::Value* done = job.find("Done");
        return done && done->isBool() && done->asBool();
      },
      std::chrono::minutes(4), std::chrono::milliseconds(200)))
      << json::write(job);
  return job;
}

void WinceProgram::run() {
  terminal_.put(kIni, "DEVICE_ID=" + std::string(kDeviceID) + "\r\nDEVICE_NAME=Касса\r\n");
  ASSERT_NO_FATAL_FAILURE(startCentralAnd1C());
  ASSERT_NO_FATAL_FAILURE(writeStoreConfiguration());
  ASSERT_NO_FATAL_FAILURE(startPrograms());

  const auto status = json::parse(manager("GET", "/api/wince/status").body).value_or(nullptr);
  ASSERT_TRUE(status.find("connected")) << json::write(status);
  EXPECT_TRUE(status.find("connected")->asBool()) << json::write(status);
  ASSERT_TRUE(status.find("device") && status.find("device")->isObject());
  EXPECT_EQ(status.find("device")->find("device_id")->asString(), kDeviceID);

  const auto started = manager("POST", "/api/wince/deploy", R"({"device_name":"Касса 1"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::Value job = jobWhenDone(json::parse(started.body).value().find("job_id")->asString());
  ASSERT_TRUE(job.find("OK") && job.find("OK")->asBool()) << json::write(job);
  const std::string server = "http://" + std::string(kLanAddress) + ":8096";
  std::string log;
  for (const json::Value& line : job.find("Logs")->asArray()) log += line.asString() + "\n";
  EXPECT_NE(log.find("Локальный WinCE-шлюз: " + server + " -> " + central_->url()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("done: MK500 Agent/CerDisp prepared"), std::string::npos) << log;

  // The terminal holds the program and the store's settings.
  EXPECT_EQ(terminal_.get("\\Application\\MK500Scanlume\\Mk500Scanlume.exe"),
            "MK500 Scanlume 31.8");
  const std::string ini = terminal_.get(kIni).value_or("");
  for (const std::string& line :
       {"SERVER=" + server, std::string("DEVICE_CODE=0012"), std::string("DEVICE_NAME=Касса 1"),
        std::string("PIN=2468"), std::string("VOICE=1")}) {
    EXPECT_NE(ini.find(line + "\r\n"), std::string::npos) << line << " in " << ini;
  }
  const auto reports = central_->devices().preparedReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("device_id")->asString(), kDeviceID);
  EXPECT_EQ(reports[0].find("updater_version")->asString(), "31.10");

  // The connector registered the terminal as an MK500 and answers its price check on the LAN.
  const std::string devices = files::readFile(data_ / "devices.json").value_or("");
  EXPECT_NE(devices.find("\"device_id\": \"" + std::string(kDeviceID) + "\""), std::string::npos)
      << devices;
  EXPECT_NE(devices.find("\"device_type\": \"mk500\""), std::string::npos) << devices;
  httpclient::Response check;
  EXPECT_TRUE(testsupport::eventually([&] {
    check = call("GET", server + "/api/mk500/check?barcode=" + fake1c::sampleBarcode(1) +
                            "&device_id=" + std::string(kDeviceID));
    return check.status == 200 && check.body.starts_with("OK=1\nFOUND=1\n");
  })) << check.status
      << " " << check.body;

  // The central service asks for the remote display: the connector calls the manager with the
  // core token, and the remote-display program runs.
  central_->replyToSync(
      {200, json::write(json::Value::object(
                {{"commands", json::Value::array({json::Value::object(
                                  {{"id", 9}, {"command", "open_cerhost"}})})}}))});
  ASSERT_TRUE(central_->waitForResults(1, std::chrono::seconds(60)));
  const fakecentral::Received result = central_->results()[0];
  EXPECT_EQ(json::write(*result.json.find("ok")), "true") << result.body;
  EXPECT_EQ(json::write(*result.json.find("result")->find("started")), "true") << result.body;
  EXPECT_EQ(tools_.running("CeRHost.exe").size(), 1u);
}

TEST(WinceProgramTest, DeploysTheTerminalAndOpensItsRemoteDisplayThroughTheRealPrograms) {
  if (!httpserver::testing::networkNamespacesAvailable()) {
    GTEST_SKIP() << "network namespaces are unavailable here (need root or unshare -r, and the "
                    "ip tool): the connector's LAN address needs a namespace of its own";
  }
  httpserver::testing::inNetworkNamespace(kNamespaceSetup, [] { WinceProgram().run(); });
}

}  // namespace
}  // namespace scanlume::manager
