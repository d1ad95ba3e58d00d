// Runs the built scanlume-manager: single instance, takeover of its port, the manager core it
// starts, and its end when its window (here: SIGTERM) closes.

#include "testing/support/program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"
#include "manager/onec/zip_test_support.h"
#include "manager/program_test_support.h"
#include "testing/fakedelivery/extensions.h"
#include "testing/fakedelivery/installer.h"
#include "testing/fakedelivery/service.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/child_test.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

// A manager core of the test's own answers on the core's port, so the manager starts none.
struct ManagerWithFakeCore : ManagerProgram {
  fakemanagercore::FakeCore core{dataFolder, "127.0.0.1:" + std::to_string(corePort)};
};

TEST_F(ManagerWithFakeCore, ASecondStartOfTheSameVersionEndsWithoutListening) {
  auto first = start();
  ASSERT_TRUE(first->waitUntilListening(port));
  auto second = start();
  EXPECT_EQ(second->waitForExit(), 0);
  EXPECT_EQ(get("/").status, 200);
  auto owner = platform::tcpListenerOwner(port);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->pid, first->pid());
}

TEST_F(ManagerWithFakeCore, AHungManagerOnThePortIsReplaced) {
  auto stale = start();
  ASSERT_TRUE(stale->waitUntilListening(port));
  // Its port still takes connections, but its page no longer answers.
  ASSERT_EQ(::kill(stale->pid(), SIGSTOP), 0);
  auto fresh = start();
  ASSERT_TRUE(testsupport::eventually([&] {
    auto owner = platform::tcpListenerOwner(port);
    return owner && owner->has_value() && (*owner)->pid == fresh->pid();
  }));
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(stale->waitForExit(), std::nullopt);  // ended by a signal
  const std::string log = events();
  EXPECT_NE(log.find("Stale/incompatible Manager listener detected on 127.0.0.1:" +
                     std::to_string(port) + "; current build=" + std::string(kVersion)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stale Manager listener on 127.0.0.1:" + std::to_string(port) +
                     " terminated before starting v" + std::string(kVersion)),
            std::string::npos)
      << log;
}

TEST_F(ManagerWithFakeCore, AForeignListenerIsLeftAloneAndTheStartFails) {
  testsupport::TakenPort foreign;
  port = foreign.port();
  auto manager = start();
  EXPECT_EQ(manager->waitForExit(), 1);
  auto owner = platform::tcpListenerOwner(port);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->pid, ::getpid());
}

// A stale manager whose port outlives it: this test program run under the manager's own file
// name, listening on the port beside a second copy of itself (each its own socket), so that
// stopping the owner the takeover finds leaves the port taken.
TEST(StaleManagerChild, ListensUntilEnded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::getenv("STALE_PORT"))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // Each connection is taken and closed: the port answers, its page never does.
  for (;;) ::close(::accept(fd, nullptr, nullptr));
}

TEST_F(ManagerWithFakeCore, AStaleListenerThatOutlivesItsStopEndsTheStart) {
  // Beside the test program, so that the link is on its file system.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  testsupport::TempDir folder(self.parent_path());
  const auto stale = folder.path() / "scanlume-manager";
  std::filesystem::create_hard_link(self, stale);
  const std::vector<std::string> environment = testsupport::environmentWith(
      {{std::string(testsupport::kChildVariable), "1"}, {"STALE_PORT", std::to_string(port)}});
  std::vector<std::unique_ptr<ProgramUnderTest>> copies;
  for (int i = 0; i < 2; ++i) {
    copies.push_back(std::make_unique<ProgramUnderTest>(
        std::vector<std::string>{stale.string(), "--gtest_filter=StaleManagerChild.*"},
        environment));
    ASSERT_TRUE(copies.back()->waitUntilListening(port));
  }

  const auto [code, output] = runToEnd();
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("Manager 1.14.148: stale listener on 127.0.0.1:" + std::to_string(port) +
                        " did not stop"),
            std::string::npos)
      << output;
  // One copy was stopped as a stale manager; the other still holds the port.
  const int ended = copies[0]->hasEnded() + copies[1]->hasEnded();
  EXPECT_EQ(ended, 1);
}

// In window mode "none" a stop request closes the window: the manager ends in its order (the
// server shut down, every task joined) with status 0, for a session's end and for Ctrl-C alike.
TEST_F(ManagerWithFakeCore, AStopSignalClosesTheWindowAndTheManagerEndsWithZero) {
  settings["SCANLUME_MANAGER_WINDOW"] = "none";
  for (const int signal : {SIGTERM, SIGINT}) {
    auto manager = start();
    ASSERT_TRUE(manager->waitUntilListening(port)) << signal;
    ASSERT_EQ(::kill(manager->pid(), signal), 0);
    EXPECT_EQ(manager->waitForExit(), 0) << signal;
  }
}

// The page hands its session token to whoever serves it: the manager serves this computer
// only, whatever its listen setting says.
TEST_F(ManagerWithFakeCore, RefusesToListenAnywhereButOnLoopback) {
  for (const std::string host : {"192.168.1.20", "0.0.0.0", "", "[::]", "localhost"}) {
    const std::string address = host + ":" + std::to_string(port);
    settings["SCANLUME_MANAGER_LISTEN"] = address;
    const auto [code, output] = runToEnd();
    EXPECT_EQ(code, 1) << address;
    EXPECT_NE(output.find("Manager " + std::string(kVersion) + ": listen address " + address +
                          " is not a loopback address"),
              std::string::npos)
        << output;
  }
}

// With no core running, the manager starts the real one beside itself, which outlives it.
TEST_F(ManagerProgram, StartsTheCoreServesThePageAndEndsOnItsWindowsClose) {
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  CoreCleanup cleanup{corePort};

  const RawResponse page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<!-- Corvel Manager " + std::string(kVersion) + " -->"),
            std::string::npos);
  const std::string session = sessionOf(page);
  ASSERT_EQ(session.size(), 64u);

  EXPECT_EQ(get("/api/job").status, 401);
  EXPECT_EQ(
      get("/api/job", "Host: 192.168.1.5:8097\r\nX-Corvel-Manager-Session: " + session + "\r\n")
          .status,
      403);
  const RawResponse status =
      get("/api/status", "Host: 127.0.0.1\r\nX-Corvel-Manager-Session: " + session + "\r\n");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find(kVersion), std::string::npos) << status.body;

  auto core = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(core && core->has_value());
  EXPECT_EQ((*core)->programName, "scanlume-manager-core");

  ASSERT_EQ(::kill(manager->pid(), SIGTERM), 0);
  EXPECT_EQ(manager->waitForExit(), 0);
  auto stillThere = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(stillThere && stillThere->has_value());
  EXPECT_EQ((*stillThere)->pid, (*core)->pid);
}

// The window's close ends the manager while a self-update waits on the core's backup: the
// update ends with the process, which does not wait for it.
TEST_F(ManagerWithFakeCore, AnUpdateStillRunningDoesNotHoldUpTheEnd) {
  auto delivery = fakedelivery::Service::start().value();
  fakedelivery::ManagerInstaller installer(*delivery);
  installer.publish("99.0.0", "installer");
  std::promise<void> release;
  std::atomic<bool> backupAsked{false};
  core.serve("/api/settings/backup/run", [&, released = release.get_future().share()](
                                             httpserver::Request&, httpserver::ResponseWriter& w) {
    backupAsked = true;
    released.wait();
    httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
  });
  settings["SCANLUME_DELIVERY_URL"] = delivery->url();
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  session = sessionOf(get("/"));
  ASSERT_EQ(call("POST", "/api/manager-update/install").status, 202);
  ASSERT_TRUE(testsupport::eventually([&] { return backupAsked.load(); }));

  ASSERT_EQ(::kill(manager->pid(), SIGTERM), 0);
  EXPECT_EQ(manager->waitForExit(), 0);
  const std::string log = events();
  EXPECT_EQ(log.find("Manager background update failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Manager update installer launched"), std::string::npos) << log;
  release.set_value();
}

// The 1C integration installed through the real manager core, which serves the package from the
// delivery service's extension catalog; the fake PowerShell stands in for Windows PowerShell.
struct OneCInstallProgram : ManagerProgram {
  std::unique_ptr<fakedelivery::Service> delivery;
  std::unique_ptr<fakedelivery::ExtensionCatalog> catalog;
  CoreCleanup cleanup{corePort};

  void SetUp() override {
    settings["SCANLUME_WINDOWS_TOOLS"] = SCANLUME_FAKE_WINDOWS_TOOLS;
    std::filesystem::create_directories(dataFolder);
    auto started = fakedelivery::Service::start();
    ASSERT_TRUE(started) << started.error().message;
    delivery = std::move(*started);
    catalog = std::make_unique<fakedelivery::ExtensionCatalog>(*delivery);
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.source_configuration = "ut11";
    config.source_connection_mode = "ws";
    ASSERT_TRUE(runtimecfg::ConfigStore(dataFolder).save(config));
    ASSERT_TRUE(files::writeFileAtomic(
        dataFolder / "corvel-delivery-binding.json",
        json::write(json::Value::object(
            {{"active", true},
             {"installation_token", "token"},
             {"installation_id", "installation"},
             {"server_url", delivery->url()},
             {"configuration_type", "ut11"},
             {"extensions_url",
              delivery->url() + std::string(fakedelivery::kExtensionCatalogPath)}})),
        0600));
    const std::filesystem::path list = programData.path() / "1C" / "1CEStart" / "ibases.v8i";
    std::filesystem::create_directories(list.parent_path());
    ASSERT_TRUE(files::writeFileAtomic(
        list, "\xEF\xBB\xBF[O'Neil shop]\r\nConnect=File=\"C:\\Bases\\O'Neil\";\r\n", 0644));
  }

  // The manager, listening, with its page's session token taken.
  std::unique_ptr<ProgramUnderTest> startServing() {
    auto manager = start();
    EXPECT_TRUE(manager->waitUntilListening(port));
    session = sessionOf(get("/"));
    return manager;
  }

  // A package with the contract and a script that tells the fake PowerShell what to do.
  void offer(const std::string& version, std::vector<onec::testing::ZipEntry> extra = {},
             const std::string& directives = "") {
    std::vector<onec::testing::ZipEntry> entries = {
        {"MANAGER_INTEGRATION_CONTRACT.json",
         R"({"schema_version":1,"installer_release":"r1","entrypoint":"install.ps1",)"
         R"("target_configuration":{"name":"ut11"}})"},
        {"install.ps1",
         directives +
             "#fake result={\"status\":\"success\",\"exit_code\":0,\"stage\":\"done\"}\n"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const std::filesystem::path zip = programData.path() / "offered.zip";
    onec::testing::writeZip(zip, entries);
    const std::string bytes = *files::readFile(zip);
    catalog->addFile("/files/" + version + ".zip", bytes, "pkg.zip");
    json::Array entriesJSON;
    entriesJSON.push_back(json::Value::object({{"configuration", "ut11"},
                                               {"module", ""},
                                               {"connection_mode", "ws"},
                                               {"original_name", "pkg.zip"},
                                               {"version", version},
                                               {"sha256", crypto::sha256Hex(bytes)},
                                               {"size", bytes.size()},
                                               {"download_url", "/files/" + version + ".zip"}}));
    catalog->setEntries(std::move(entriesJSON));
  }

  // Starts an install into the base; its job's id.
  std::string startInstall(const json::Value& base) {
    const json::Value request =
        json::Value::object({{"configuration", "UT11"},
                             {"connection_type", json::defaultText(base.find("connection_type"))},
                             {"connection_value", json::defaultText(base.find("connection_value"))},
                             {"user", "Admin"},
                             {"password", "secret-пароль"}});
    const RawResponse started = call("POST", "/api/1c/install/start", json::write(request));
    EXPECT_EQ(started.status, 200) << started.body;
    return json::defaultText(json::parse(started.body).value_or(json::Value()).find("job_id"));
  }

  // Starts an install into the base and waits for its job to end.
  json::Value install(const json::Value& base) {
    const std::string id = startInstall(base);
    json::Value job;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          auto reply = json::parse(call("GET", "/api/job?id=" + id).body);
          if (!reply || !reply->find("job")) return false;
          job = *reply->find("job");
          return job.find("Done")->asBool();
        },
        testsupport::kPatience, std::chrono::milliseconds(50)));
    return job;
  }

  // No file under the program data folder holds the password.
  void expectPasswordNowhere() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(programData.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(files::readFile(entry.path()).value_or("").find("пароль"), std::string::npos)
          << entry.path();
    }
  }
};

TEST_F(OneCInstallProgram, InstallsIntoAListedBaseAndRefusesATraversalPackage) {
  auto manager = startServing();
  ASSERT_EQ(session.size(), 64u);

  auto bases = json::parse(call("GET", "/api/1c/bases").body);
  ASSERT_TRUE(bases && bases->find("bases"));
  ASSERT_EQ(bases->find("bases")->asArray().size(), 1u) << json::write(*bases);
  const json::Value base = bases->find("bases")->asArray()[0];
  EXPECT_EQ(json::defaultText(base.find("connection_value")), "C:\\Bases\\O'Neil");

  offer("1.0");
  const json::Value done = install(base);
  ASSERT_TRUE(done.find("OK")->asBool()) << json::write(done);
  EXPECT_EQ(json::write(*done.find("Result")),
            R"({"status":"success","exit_code":0,"stage":"done","message":"",)"
            R"("target_version":"","report_path":"","logs_directory":"","backup_directory":"",)"
            R"("automatic_rollback":null,"candidate":false,"api_test_required":false,)"
            R"("installer_release":"r1","package_version":"1.0"})");
  const std::filesystem::path package =
      dataFolder / "1c-installer" / "packages" / "common" / "ut11" / "1.0";
  const std::string script = *files::readFile(package / "install.ps1");

  offer("1.0", {{"../../../outside.txt", "x"}});
  const json::Value refused = install(base);
  EXPECT_FALSE(refused.find("OK")->asBool());
  EXPECT_EQ(json::defaultText(refused.find("Error")),
            "безопасная распаковка: опасный путь в ZIP: ../../../outside.txt");
  EXPECT_EQ(files::readFile(package / "install.ps1").value_or(""), script);
  for (const auto& entry : std::filesystem::directory_iterator(package.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "1.0");
  }
  EXPECT_FALSE(std::filesystem::exists(dataFolder / "1c-installer" / "packages" / "outside.txt"));
  expectPasswordNowhere();
}

// The window's close ends the manager while an install waits on its elevated script: the job
// ends with the process, which neither waits for it nor leaves the password file behind.
TEST_F(OneCInstallProgram, AnInstallStillRunningDoesNotHoldUpTheEnd) {
  auto manager = startServing();
  ASSERT_EQ(session.size(), 64u);
  // The script holds until this file exists (at most a minute).
  const std::filesystem::path release = programData.path() / "release";
  offer("1.0", {}, "#fake wait=" + release.string() + "\n");
  const std::string id = startInstall(
      json::Value::object({{"connection_type", "File"}, {"connection_value", "C:\\Bases\\x"}}));
  const std::filesystem::path work = dataFolder / "1c-installer" / "jobs" / id;
  // The script has read the password and waits.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return std::filesystem::exists(work / "fake-powershell-seen.json"); }));

  ASSERT_EQ(::kill(manager->pid(), SIGTERM), 0);
  EXPECT_EQ(manager->waitForExit(), 0);
  const std::string log = events();
  EXPECT_EQ(log.find("job " + id + " done"), std::string::npos) << log;
  EXPECT_EQ(log.find("job " + id + " failed"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(work / "1c-password.txt"));
  ASSERT_TRUE(files::writeFileAtomic(release, "", 0600));
}

}  // namespace
}  // namespace scanlume::manager
