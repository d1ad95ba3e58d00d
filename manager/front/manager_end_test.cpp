// A manager destroyed while a job's task is under way: its destructor stops the task, joins it
// and returns, with nothing leaked or raced (the test program runs under the sanitizers), no
// file left half-written and the job ended as stopped in the event log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "manager/front/manager.h"
#include "manager/onec/contract.h"
#include "manager/onec/zip_test_support.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
using httpserver::testing::RawResponse;

const std::string kEndSession(64, 'e');
constexpr std::string_view kCC600Serial = "R58M1";

// Well above what a stop takes even on loaded cores, and below the 60 s the manager's client
// gives one exchange: a held call that the stop does not end keeps the destructor past it.
constexpr auto kEndBound = std::chrono::seconds(40);

// Requests held until their client leaves (3 minutes at most): whether one arrived, and whether
// its client left.
struct HeldCalls {
  std::atomic<bool> arrived = false;
  std::atomic<bool> callerLeft = false;

  httpserver::Handler handler() {
    return [this](httpserver::Request& request, httpserver::ResponseWriter&) {
      const std::stop_token gone = request.clientGone();
      arrived = true;
      callerLeft = testsupport::eventually([&] { return gone.stop_requested(); },
                                           std::chrono::minutes(3));
    };
  }
};

// A manager over a data folder of its own and the fakes of everything it talks to: the manager
// core, the central service (the component catalog and its files), the local connector's
// activation of an MK500, a file server whose downloads and component catalog never answer
// until their client leaves,
// the fake adb with one CC600, an MK500 helper that holds its deployment, and the fake
// PowerShell that holds a 1C installation.
struct EndingManager {
  testsupport::TempDir dir;
  DataFolder folder{dir.path() / "Scanlume Connector"};
  fakemanagercore::FakeCore core{folder.root};
  std::unique_ptr<fakecentral::ManagerApi> central = fakecentral::ManagerApi::start().value();
  fakeadb::FakeAdb adb{dir.path(), SCANLUME_FAKE_ADB_BIN};
  fs::path deploying = dir.path() / "deploying";
  fs::path helper = holdingHelper();
  HeldCalls heldDownloads;
  HeldCalls heldCatalogs;
  HeldCalls heldCoreCalls;
  httpserver::testing::Peer fileServer;
  httpserver::testing::Peer connector;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<httpserver::Server> server;

  EndingManager() {
    fileServer.handle("/held/", heldDownloads.handler());
    fileServer.handle("/api/components/catalog", heldCatalogs.handler());
    fileServer.start();
    connector.handle("/api/local/device/activate",
                     [](httpserver::Request&, httpserver::ResponseWriter& w) {
                       httpserver::writeJSON(
                           w, 200, json::Value::object({{"ok", true}, {"device_token", "tok"}}));
                     });
    connector.start();
    nameCentralService(central->url());
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst-1"},
                                       {"machine_id", "machine-1"},
                                       {"server_url", central->url()},
                                       {"adb_path", adb.program().string()}}));
    manager = std::make_unique<Manager>(ManagerOptions{.folder = folder,
                                                       .sessionToken = kEndSession,
                                                       .coreAddress = core.address(),
                                                       .connectorURL = connector.url(),
                                                       .powershell = SCANLUME_FAKE_POWERSHELL_BIN,
                                                       .winceHelper = helper});
    manager->registerRoutes();
    server =
        std::move(*httpserver::Server::listen(serverOptions("127.0.0.1:0"), manager->handler()));
    server->start();
  }

  // The central service's address as the core's status gives it.
  void nameCentralService(const std::string& url) {
    core.setReply(
        "/api/status", 200,
        json::Value::object(
            {{"ok", true},
             {"connector", json::Value::object({{"central_url", url},
                                                {"connector_id", "conn-1"},
                                                {"device_server_url", "http://192.168.1.20:8096"}})}}));
  }

  // The helper finds a terminal and, asked to deploy, marks that and waits.
  fs::path holdingHelper() const {
    const fs::path path = dir.path() / "wince-helper";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = inspect ]; then\n"
                           "  echo '{\"ok\":true,\"connected\":true,\"device_id\":\"MK5-0042\"}'\n"
                           "  exit 0\n"
                           "fi\n"
                           "if [ \"$1\" = deploy ]; then touch '"
                        << deploying.string() << "'; exec sleep 600; fi\nexit 1\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  RawResponse post(std::string_view path, std::string_view body) const {
    return httpserver::testing::exchange(
        server->port(), "POST " + std::string(path) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvel-Manager-Session: " +
                            kEndSession + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + std::string(body));
  }
  // Starts a job through its route; its id.
  std::string start(std::string_view path, std::string_view body) const {
    const RawResponse started = post(path, body);
    EXPECT_EQ(started.status, 200) << path << ": " << started.body;
    auto reply = json::parse(started.body);
    return reply ? json::defaultText(reply->find("job_id")) : "";
  }
  std::string events() const {
    return files::readFile(folder.root / "manager-events.log").value_or("");
  }
};

// Files that a write or a download has under their temporary names only while under way.
std::vector<std::string> halfWritten(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".download")) found.push_back(name);
  }
  return found;
}

// The MK500's three programs in the package cache, as the central service publishes them.
void cacheMk500Programs(EndingManager& m) {
  auto& components = m.central->components();
  components.publish("mk500_app", "MK500 Scanlume", "31.8", "MK500 Scanlume 31.8");
  components.publish("mk500_updater", "MK500 Updater", "31.10", "agent version=31.10\n");
  components.publish("cerdisp_wince", "CERDISP", "2.0", "CERDISP2");
  m.central->devices().setConfig(json::Value::object(
      {{"store_id", 7}, {"store_name", "Магазин"}, {"store_code", "0012"}}));
  const RawResponse synced = m.post("/api/components/sync", "");
  EXPECT_EQ(synced.status, 200) << synced.body;
}

// A CC600 on the fake adb; the Agent the central service publishes is served by the file
// server that holds every download.
void offerHeldAgent(EndingManager& m) {
  fakeadb::Device device = m.adb.addDevice(std::string(kCC600Serial));
  device.putSetting("secure", "android_id", "8f1c2a77d0e4");
  auto& components = m.central->components();
  components.publish("agent", "Scanlume Agent", "3.2", "agent apk");
  components.publish("client", "Scanlume Client", "9.8", "client apk");
  components.publish("droidvnc", "DroidVNC-NG", "2.19.0", "droidvnc apk");
  components.amend("agent", {{"url", m.fileServer.url() + "/held/agent.apk"}});
}

// The store's 1C integration package offered by the core; its script reads the password and
// waits for a file that never comes.
void offerHeldOneCPackage(EndingManager& m) {
  ASSERT_TRUE(files::writeFileAtomic(
      m.folder.root / "corvel-delivery-binding.json",
      json::write(json::Value::object(
          {{"installation_token", "t"},
           {"configuration_type", "ut11"},
           {"extensions_url", "https://delivery.example/api/corvel-manager/extensions"}})),
      0600));
  const fs::path zip = m.dir.path() / "offered.zip";
  onec::testing::writeZip(
      zip, {{std::string(onec::kContractFileName),
             R"({"schema_version":1,"installer_release":"r1","archive_name":"pkg.zip",)"
             R"("entrypoint":"scripts/install.ps1","target_configuration":{"name":"ut11"}})"},
            {"scripts/install.ps1",
             "param()\n#fake wait=" + (m.dir.path() / "never").string() + "\n"}});
  const std::string bytes = *files::readFile(zip);
  json::Array catalog;
  catalog.push_back(json::Value::object({{"configuration", "ut11"},
                                         {"original_name", "pkg.zip"},
                                         {"version", "1.0"},
                                         {"sha256", crypto::sha256Hex(bytes)},
                                         {"size", bytes.size()},
                                         {"download_url", "/files/pkg.zip"}}));
  m.core.setReply("/api/extensions", 200,
                  json::Value::object({{"ok", true}, {"extensions", json::Value(catalog)}}));
  m.core.setPackage(bytes);
}

void expectNothingInstalled(const EndingManager& m) {
  for (const auto& call : m.adb.calls()) {
    EXPECT_EQ(std::ranges::find(call, "install"), call.end());
  }
}

fs::path oneCWork(const EndingManager& m, const std::string& id) {
  return m.folder.root / "1c-installer" / "jobs" / id;
}

TEST(ManagerEndTest, TheDestructorStopsAndJoinsEveryKindOfRunningJob) {
  struct Case {
    std::string_view name;
    std::function<void(EndingManager&)> arrange;
    std::string_view route;
    std::string_view body;
    // The job is demonstrably under way.
    std::function<bool(const EndingManager&, const std::string& id)> underway;
    // What the stop leaves behind, beyond the common checks.
    std::function<void(const EndingManager&, const std::string& id)> left;
  };
  const Case cases[] = {
      {"MK500 deployment held in the helper", cacheMk500Programs, "/api/wince/deploy",
       R"({"device_name":"Касса"})",
       [](const EndingManager& m, const std::string&) { return fs::exists(m.deploying); },
       [](const EndingManager& m, const std::string&) {
         EXPECT_TRUE(m.central->devices().preparedReports().empty());
       }},
      {"CC600 preparation held in a component download", offerHeldAgent, "/api/install-v2",
       R"({"serial":"R58M1","device_name":"Касса 1"})",
       [](const EndingManager& m, const std::string&) { return m.heldDownloads.arrived.load(); },
       [](const EndingManager& m, const std::string&) {
         // The transfer was dropped, and the cache has no Agent rather than part of one.
         EXPECT_TRUE(testsupport::eventually([&] { return m.heldDownloads.callerLeft.load(); }));
         EXPECT_FALSE(fs::exists(PackageCache(m.folder).componentPath("agent")));
         expectNothingInstalled(m);
       }},
      {"CC600 preparation held in the component catalog's fetch",
       [](EndingManager& m) {
         m.adb.addDevice(std::string(kCC600Serial));
         m.nameCentralService(m.fileServer.url());
       },
       "/api/install-v2", R"({"serial":"R58M1"})",
       [](const EndingManager& m, const std::string&) { return m.heldCatalogs.arrived.load(); },
       [](const EndingManager& m, const std::string&) {
         EXPECT_TRUE(testsupport::eventually([&] { return m.heldCatalogs.callerLeft.load(); }));
         expectNothingInstalled(m);
       }},
      {"CC600 preparation held in a call of the manager core",
       [](EndingManager& m) {
         m.adb.addDevice(std::string(kCC600Serial));
         m.core.serve("/api/config", m.heldCoreCalls.handler());
       },
       "/api/install-v2", R"({"serial":"R58M1"})",
       [](const EndingManager& m, const std::string&) { return m.heldCoreCalls.arrived.load(); },
       [](const EndingManager& m, const std::string&) {
         EXPECT_TRUE(testsupport::eventually([&] { return m.heldCoreCalls.callerLeft.load(); }));
         EXPECT_TRUE(m.adb.calls().empty());
       }},
      {"1C installation held in its elevated script", offerHeldOneCPackage,
       "/api/1c/install/start",
       R"({"configuration":"ut11","connection_type":"file","connection_value":"C:\\Bases\\x",)"
       R"("user":"Admin","password":"секрет"})",
       // The script has read the password and written its logs, and waits.
       [](const EndingManager& m, const std::string& id) {
         return fs::exists(oneCWork(m, id) / "installer-stderr.log") &&
                fs::exists(oneCWork(m, id) / "1c-password.txt");
       },
       [](const EndingManager& m, const std::string& id) {
         EXPECT_FALSE(fs::exists(oneCWork(m, id) / "1c-password.txt"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndingManager m;
    ASSERT_NO_FATAL_FAILURE(c.arrange(m));
    const std::string id = m.start(c.route, c.body);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(testsupport::eventually([&] { return c.underway(m, id); })) << m.events();

    auto ended = std::async(std::launch::async, [&m] {
      m.server.reset();
      m.manager.reset();
    });
    const bool endedInTime = ended.wait_for(kEndBound) == std::future_status::ready;
    ended.wait();
    EXPECT_TRUE(endedInTime);
    c.left(m, id);
    EXPECT_EQ(halfWritten(m.folder.root), std::vector<std::string>{});
    const std::string log = m.events();
    EXPECT_NE(log.find("job " + id + " stopped\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("job " + id + " done"), std::string::npos) << log;
    EXPECT_EQ(log.find("job " + id + " failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace scanlume::manager
