#include "manager/tooling/preparation/preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "internal/clock/manual_clock.h"
#include "manager/tooling/repair/repair_test_support.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/eventually.h"

namespace scanlume::manager {
namespace {

constexpr std::string_view kSerial = "R58M1";
constexpr std::string_view kAndroidID = "8f1c2a77d0e4";
constexpr std::string_view kStockApp = "com.google.android.youtube";

class PreparationTest : public testing::RepairToolsTest {
 protected:
  NamingContext naming{.adb = auth.adb, .fleet = fleet, .core = coreCall};
  DroidVncContext vnc{.services = clients, .core = coreClient, .naming = naming};
  ProbeContext probe{.adb = auth.adb,
                     .clientPackage = std::string(testing::kClientPackage),
                     .catalogs = catalogs,
                     .fleet = fleet,
                     .vnc = vnc};
  Preparations preparations{{.tools = tools,
                             .probe = probe,
                             .vnc = vnc,
                             .apps = {.core = coreClient, .jobs = jobs, .clock = clock}}};
  fakeadb::Device device = adb.addDevice(std::string(kSerial));

  // The stock apps the manager core reports for the terminal and what it was asked to disable.
  std::mutex appsMutex;
  std::set<std::string> disabledApps;
  int packageListings = 0;

  void SetUp() override {
    RepairToolsTest::SetUp();
    serve(installRoute(preparations));
    // A new terminal: no app of the system's, one stock app a kiosk should not run.
    device.putSetting("secure", "android_id", std::string(kAndroidID));
    device.setAddresses({{"wlan0", "192.168.31.40/24"}});
    device.setPackages({{.name = std::string(kStockApp), .version = "17.1"}});
    // The package cache as verified downloads left it.
    publish(packages, "agent", "package=com.test.agent\nversion=3.2\napp=agent\n", "3.2");
    publish(packages, "client", "package=com.test.client\nversion=9.8\napp=client\n", "");
    publish(packages, "droidvnc", "package=net.christianbeier.droidvnc_ng\nversion=2.19.0\n", "");
    core.setReply("/api/device-config", 200,
                  json::Value::object({{"ok", true},
                                       {"store_id", 7},
                                       {"store_name", "Магазин"},
                                       {"vnc_password", "5807"},
                                       {"vnc_port", 5900},
                                       {"config_sha256", ""}}));
    core.serve("/api/packages", [this](httpserver::Request&, httpserver::ResponseWriter& w) {
      std::lock_guard lock(appsMutex);
      ++packageListings;
      const json::Value app = json::Value::object(
          {{"name", kStockApp}, {"enabled", !disabledApps.contains(std::string(kStockApp))}});
      w.write(json::write(json::Value::object(
          {{"ok", true}, {"packages", json::Value::array({app})}, {"user_id", 0}})));
    });
    core.serve(
        "/api/packages/apply", [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
          const json::Value body = json::parse(request.readAll(1 << 20).value_or("")).value();
          std::lock_guard lock(appsMutex);
          for (const json::Value& id : body.find("packages")->asArray()) {
            disabledApps.insert(id.asString());
          }
          w.write(R"({"ok":true,"logs":[]})");
        });
  }

  // Starts a preparation and waits for its end; the job.
  std::shared_ptr<Job> prepare(const std::string& body) {
    const httpclient::Response started = post(body);
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = json::parse(started.body).value().find("job_id")->asString();
    auto job = jobs.find(id);
    EXPECT_TRUE(job);
    testsupport::eventually([&] { return json::write(*jobs.view(*job).find("Done")) == "true"; },
                            std::chrono::seconds(240), std::chrono::milliseconds(50));
    return job;
  }

  // A central service, named by the manager core, that publishes the three components; the
  // package cache starts empty.
  std::unique_ptr<fakecentral::ManagerApi> centralPublishingComponents() {
    auto central = fakecentral::ManagerApi::start().value();
    central->components().publish("agent", "Scanlume Agent", "3.2",
                                  "package=com.test.agent\nversion=3.2\napp=agent\n");
    central->components().publish("client", "Scanlume Client", "9.8",
                                  "package=com.test.client\nversion=9.8\napp=client\n");
    central->components().publish("droidvnc", "DroidVNC-NG", "2.19.0",
                                  "package=net.christianbeier.droidvnc_ng\nversion=2.19.0\n");
    std::filesystem::remove_all(packages.folder());
    core.setReply(
        "/api/status", 200,
        json::Value::object({{"ok", true},
                             {"connector", json::Value::object({{"device_server_url", connectorURL},
                                                                {"central_url", central->url()},
                                                                {"connector_id", "conn-1"}})}}));
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst-1"},
                                       {"machine_id", "machine-1"},
                                       {"adb_path", adb.program().string()}}));
    return central;
  }

  bool hasLine(const Job& job, std::string_view text) const {
    const auto all = lines(job);
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  // adb invocations holding the word.
  std::size_t adbCallsWith(std::string_view word) const {
    std::size_t count = 0;
    for (const auto& call : adb.calls()) {
      for (const std::string& argument : call) {
        if (argument.find(word) != std::string::npos) {
          ++count;
          break;
        }
      }
    }
    return count;
  }
};

TEST_F(PreparationTest, ANewCC600IsPreparedActivatedAndNamedAtTheConnector) {
  const httpclient::Response started = post(R"({"serial":" R58M1 ","device_name":"Касса 1"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = json::parse(started.body).value().find("job_id")->asString();
  EXPECT_TRUE(id.starts_with("v11440-"));
  // The same device while its preparation runs: refused with the running job.
  const httpclient::Response again = post(R"({"serial":"R58M1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, json::write(json::Value::object(
                            {{"ok", false},
                             {"error",
                              "подготовка этого устройства уже выполняется; дождись завершения "
                              "текущей операции"},
                             {"job_id", id}})) +
                            "\n");

  auto job = jobs.find(id);
  ASSERT_TRUE(job);
  testsupport::eventually([&] { return json::write(*jobs.view(*job).find("Done")) == "true"; },
                          std::chrono::seconds(240), std::chrono::milliseconds(50));
  const json::Value view = jobs.view(*job);
  ASSERT_EQ(json::write(*view.find("OK")), "true") << json::write(view) << eventLog();
  const auto all = lines(*job);
  EXPECT_EQ(all.front(), "Запуск подготовки профиля: ");
  EXPECT_EQ(all.back(), "Подготовка успешно завершена");
  for (std::string_view line :
       {"Режим: первичная подготовка", "Имя подтверждено Agent: Касса 1",
        "Лишние приложения отключены: 1", "Перезагрузка устройства для применения изменений",
        "Контроль после reboot: Agent запустился сам, token сохранён, физическая связь и heartbeat "
        "подтверждены"}) {
    EXPECT_TRUE(hasLine(*job, line)) << line;
  }

  // The connector lists the terminal as activated, with its name; the device's Agent holds the
  // connector's token and is the Device Owner.
  const auto records = connectorDevices();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find("device_id")->asString(), kAndroidID);
  EXPECT_EQ(records[0].find("name")->asString(), "Касса 1");
  EXPECT_EQ(records[0].find("hardware_id")->asString(), kSerial);
  EXPECT_GT(records[0].find("client_bootstrap_at")->toInt64().value_or(0), 0);
  const auto agent = device.agent();
  EXPECT_EQ(agent.at("_device_token"), records[0].find("token")->asString());
  EXPECT_EQ(agent.at("device_owner"), "true");
  EXPECT_EQ(device.client().at("token"), records[0].find("token")->asString());
  EXPECT_TRUE(disabledApps.contains(std::string(kStockApp)));
  EXPECT_EQ(adbCallsWith("CONFIGURE_DATAWEDGE"), 1u);

  // The serial is free again: a second preparation updates what is there, and with nothing to
  // update, it neither installs, nor sets up DataWedge again, nor reboots.
  const std::size_t installs = adbCallsWith("install");
  const std::size_t reboots = adbCallsWith("reboot");
  auto update = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  ASSERT_EQ(json::write(*jobs.view(*update).find("OK")), "true") << eventLog();
  EXPECT_TRUE(hasLine(*update, "Режим: проверка и обновление компонентов"));
  for (std::string_view line :
       {"Scanlume Agent 3.2 — актуально, пропуск", "Scanlume Client 9.8 — актуально, пропуск",
        "DroidVNC-NG 2.19.0 — актуально, пропуск",
        "Компоненты актуальны — установка и перезагрузка не требуются"}) {
    EXPECT_TRUE(hasLine(*update, line)) << line;
  }
  EXPECT_EQ(adbCallsWith("install"), installs);
  EXPECT_EQ(adbCallsWith("CONFIGURE_DATAWEDGE"), 1u);
  EXPECT_EQ(adbCallsWith("reboot"), reboots);

  // A terminal that lost its Device Owner: the update sets it again, sets up DataWedge for it
  // and reboots.
  auto agentState = device.agent();
  agentState["device_owner"] = "";
  device.setAgent(agentState);
  auto owner = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  ASSERT_EQ(json::write(*jobs.view(*owner).find("OK")), "true") << eventLog();
  EXPECT_TRUE(hasLine(*owner, "Режим: проверка и обновление компонентов"));
  EXPECT_TRUE(hasLine(*owner, "Перезагрузка устройства для применения изменений"));
  EXPECT_EQ(adbCallsWith("install"), installs);
  EXPECT_EQ(adbCallsWith("CONFIGURE_DATAWEDGE"), 2u);
  EXPECT_EQ(device.agent()["device_owner"], "true");
}

TEST_F(PreparationTest, TheCentralServicesNameAndComponentsServeThePreparation) {
  // The store's central service knows the terminal under another name and publishes the
  // components; the package cache starts empty.
  auto central = centralPublishingComponents();
  central->devices().setDevices({json::Value::object({{"device_id", kAndroidID},
                                                      {"device_type", "cc600"},
                                                      {"agent_version", "3.2"},
                                                      {"name", "Касса у входа"}})});

  auto job = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  ASSERT_EQ(json::write(*jobs.view(*job).find("OK")), "true") << eventLog();
  EXPECT_TRUE(hasLine(*job, "Актуализация Scanlume Agent 3.2"));
  // The Agent was first named as asked; the authorisation then used the central service's name.
  EXPECT_TRUE(hasLine(*job, "Имя подтверждено Agent: Касса 1"));
  const auto records = connectorDevices();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find("name")->asString(), "Касса у входа");
  EXPECT_EQ(device.agent()["name"], "Касса у входа");
}

TEST_F(PreparationTest, APackageFolderThatCannotBeMadeStopsWithTheSystemsWords) {
  std::filesystem::remove_all(packages.folder());
  std::ofstream(packages.folder()) << "a file where the folder belongs";
  auto job = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  const json::Value view = jobs.view(*job);
  EXPECT_EQ(json::write(*view.find("OK")), "false");
  EXPECT_EQ(view.find("Error")->asString(),
            "mkdir " + packages.folder().string() + ": Not a directory");
  EXPECT_EQ(adbCallsWith("install"), 0u);
}

// A wanted component the catalog does not offer stops the job before anything is installed:
// one missing from the package cache when no central service answers, one the central service
// marks not available.
TEST_F(PreparationTest, AComponentThatIsNotAvailableStopsTheJobBeforeAnyInstall) {
  std::filesystem::remove(packages.componentPath("droidvnc"));
  auto offline = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  EXPECT_EQ(jobs.view(*offline).find("Error")->asString(), "DroidVNC-NG не загружен на сервер");

  auto central = centralPublishingComponents();
  central->components().amend("client", {{"available", false}});
  auto withdrawn = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  EXPECT_EQ(jobs.view(*withdrawn).find("Error")->asString(),
            "Scanlume Client не загружен на сервер");
  EXPECT_TRUE(hasLine(*withdrawn, "Актуализация Scanlume Agent 3.2"));
  for (const auto& job : {offline, withdrawn}) {
    EXPECT_EQ(json::write(*jobs.view(*job).find("OK")), "false");
    EXPECT_EQ(lines(*job).back(), "ОШИБКА: " + jobs.view(*job).find("Error")->asString());
  }
  EXPECT_EQ(adbCallsWith("install"), 0u);
  EXPECT_EQ(adbCallsWith("set-device-owner"), 0u);
}

TEST_F(PreparationTest, AKeyboardTerminalGetsOnlyTheAgentAndTheClient) {
  auto job = prepare(R"({"serial":"R58M1","profile":"android_keyboard","device_name":"null"})");
  ASSERT_EQ(json::write(*jobs.view(*job).find("OK")), "true") << eventLog();
  EXPECT_EQ(adbCallsWith("set-device-owner"), 0u);
  EXPECT_EQ(adbCallsWith("CONFIGURE_DATAWEDGE"), 0u);
  // DroidVNC-NG's version is read, nothing else of it touched.
  for (const auto& call : adb.calls()) {
    const bool vnc = std::any_of(call.begin(), call.end(), [](const std::string& word) {
      return word.find("droidvnc") != std::string::npos;
    });
    EXPECT_TRUE(!vnc || std::find(call.begin(), call.end(), "dumpsys") != call.end());
  }
  EXPECT_EQ(packageListings, 0);
  EXPECT_TRUE(hasLine(*job, "Имя подтверждено Agent: CC600"));
  EXPECT_EQ(device.agent()["device_owner"], "");
  const auto names = [&] {
    std::vector<std::string> result;
    for (const auto& package : device.packages()) result.push_back(package.name);
    return result;
  }();
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kStockApp), "com.test.agent",
                                             "com.test.client"}));
}

TEST_F(PreparationTest, BadRequestsAreAnsweredAtOnce) {
  EXPECT_EQ(post("", "GET").status, 405);
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"serial":)", "bad json"},
      {R"({"serial":"R1","reboot":"yes"})", "bad json"},
      {R"({"serial":"  "})", "устройство не выбрано"},
  };
  for (const auto& c : cases) {
    const httpclient::Response reply = post(c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body,
              json::write(json::Value::object({{"ok", false}, {"error", c.error}})) + "\n");
  }
  EXPECT_NE(eventLog().find("prepare rejected: empty serial"), std::string::npos);
}

// The manager ending while a preparation waits on adb: the registry's stop kills the command and
// the join returns while the fake still holds it, and the job ends as stopped. The
// procedure's deadlines run on a clock that never moves, so only the stop can end the command.
TEST_F(PreparationTest, AStopEndsAPreparationHeldInAnAdbCommand) {
  clock::ManualClock still;
  const AuthorisationContext stillAuth{
      .adb = {.clock = still, .jobs = jobs, .agentPackage = auth.adb.agentPackage},
      .clientPackage = auth.clientPackage,
      .connector = auth.connector,
      .fleet = auth.fleet};
  const RepairContext stillTools{.auth = stillAuth,
                                 .core = tools.core,
                                 .catalogs = tools.catalogs,
                                 .packages = tools.packages,
                                 .downloads = tools.downloads,
                                 .deviceServerURL = tools.deviceServerURL};
  Preparations held{{.tools = stillTools,
                     .probe = probe,
                     .vnc = vnc,
                     .apps = {.core = coreClient, .jobs = jobs, .clock = clock}}};
  adb.addScenario("1\tstart-server\thold\t");
  auto job = jobs.add("v11440-3", "Запуск подготовки профиля: cc600");
  ASSERT_FALSE(jobs.claimSerial(kSerial, job->id()));
  held.start(job,
             {.serial = std::string(kSerial), .profile = "", .serverURL = "", .deviceName = ""});
  ASSERT_TRUE(testsupport::eventually([&] { return adb.hanging(); }));

  auto joined = std::async(std::launch::async, [&] { jobs.tasks().stopAndJoin(); });
  const bool joinedWhileHeld =
      joined.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  adb.release();
  joined.wait();
  EXPECT_TRUE(joinedWhileHeld);
  const json::Value view = jobs.view(*job);
  EXPECT_EQ(json::write(*view.find("Done")), "true");
  EXPECT_EQ(json::write(*view.find("OK")), "false");
  EXPECT_EQ(view.find("Error")->asString(), kJobStopped);
  for (const std::string& line : lines(*job)) EXPECT_FALSE(line.starts_with("ОШИБКА")) << line;
  // The serial is free for the next manager's preparation.
  EXPECT_FALSE(jobs.claimSerial(kSerial, "v11440-4"));
}

// The check after the reboot trusts what the connector heard from the terminal's new boot, on
// this computer's clock. A terminal whose clock ran ten minutes fast before the reboot and is
// set right at boot passes once its Agent is back; one whose Agent never came back fails,
// whatever its own status claims; without the connector's record from before the reboot
// nothing passes.
TEST_F(PreparationTest, TheCheckAfterTheRebootPassesOnlyOnTheConnectorsRecordOfTheNewBoot) {
  const std::string deviceID = "cc600-agent-8f1c2a77d0e4";
  const auto issued = requestLocalBootstrap(auth, {.deviceID = deviceID,
                                                   .name = "Касса 1",
                                                   .clientVersion = "",
                                                   .ip = "",
                                                   .hardwareID = std::string(kAndroidID)});
  ASSERT_TRUE(issued) << issued.error().message;
  device.setPackages({{.name = "com.test.agent", .agent = true, .version = "3.2"}});
  device.setProp("sys.boot_completed", "1");
  const AdbKit& kit = auth.adb;
  const std::string failed =
      "контроль после reboot не пройден: package=\"3.2\" runtime=\"3.2\" server=\"" + connectorURL +
      "/\" token=true transport=true transport_fresh=false heartbeat=true heartbeat_fresh=false "
      "auth_state=\"authorized\" error=\"\" transport_error=\"\"";
  struct Case {
    std::string name;
    bool agentReturns;  // else it stays as it was, claiming a link and heartbeat after the reboot
    bool recordBefore;  // the connector's record was read before the reboot
    bool passes;
  };
  const Case cases[] = {
      {"the Agent back, its clock set back at boot", true, true, true},
      {"the Agent never back", false, true, false},
      {"the Agent never back, no record before", false, false, false},
      {"the Agent back, no record before", true, false, false},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // Ten minutes fast, heard by the connector before the reboot.
    device.setClockOffset(std::chrono::minutes(10));
    device.setAgent({{"agent_version", "3.2"},
                     {"server_url", connectorURL + "/"},
                     {"device_id", deviceID},
                     {"token_set", "true"},
                     {"_device_token", issued->deviceToken},
                     {"_boots", std::to_string(n)},
                     {"_needs_start", "true"}});
    ASSERT_TRUE(readAgentStatus(kit, adb.program(), kSerial).heartbeat_online);
    const std::optional<DeviceRecord> before = connectorRecord(preparations.context(), deviceID);
    ASSERT_TRUE(before);
    if (!c.agentReturns) {
      // Its own times after the computer's time of the reboot.
      auto state = device.agent();
      state["_frozen"] = "true";
      state["transport_last_ok_at"] = state["heartbeat_last_ok_at"] =
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                             (clock.now() + std::chrono::hours(1)).time_since_epoch())
                             .count());
      device.setAgent(state);
    }
    adbDevice(kit, std::chrono::seconds(10), adb.program(), kSerial, {"reboot"});
    device.setClockOffset(std::chrono::milliseconds(0));

    auto job = jobs.add("v11440-" + std::to_string(10 + n), "Запуск подготовки профиля: cc600");
    const auto checked =
        verifyAfterReboot(preparations.context(), *job, adb.program(), kSerial, connectorURL,
                          deviceID, c.recordBefore ? before : std::nullopt);
    EXPECT_EQ(static_cast<bool>(checked), c.passes);
    if (!c.passes && !c.agentReturns) {
      EXPECT_EQ(checked.error().message, failed);
    }
  }
}

// The terminal's clock ten minutes behind the computer's: its Agent's times after the reboot are
// earlier than the computer's time of the reboot, and newer than its own before it.
TEST_F(PreparationTest, ATerminalWhoseClockIsBehindTheComputersPassesTheCheckAfterTheReboot) {
  device.setClockOffset(-std::chrono::minutes(10));
  auto job = prepare(R"({"serial":"R58M1","device_name":"Касса 1"})");
  ASSERT_EQ(json::write(*jobs.view(*job).find("OK")), "true")
      << json::write(jobs.view(*job)) << eventLog();
  EXPECT_TRUE(hasLine(*job,
                      "Контроль после reboot: Agent запустился сам, token сохранён, физическая "
                      "связь и heartbeat подтверждены"));
}

}  // namespace
}  // namespace scanlume::manager
