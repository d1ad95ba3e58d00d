/*
 * Runs the DroidVNC set-up against a fake adb device, a fake connector and fake central and core
 * services, and checks what ends up on the terminal and which requests were sent. The fixture
 * prepares a terminal with the app installed and its Agent offline, so a test that changes nothing
 * goes the adb way. Tests then replace answers, device files or adb scenarios before they call
 * configureDroidVnc. The last test addresses the connector switch directly.
 */
#include "manager/tooling/vnc/droidvnc_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "manager/tooling/adb/adb_test_support.h"
#include "manager/tooling/naming/naming_test_support.h"
#include "manager/tooling/vnc/droidvnc_files.h"
#include "manager/tooling/vnc/vnc_switch.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
using testing::DeviceToolsTest;

constexpr std::string_view kAgent = testing::kTestAgentPackage;
// Holds every character the device's shell or the JSON writer treats specially.
constexpr std::string_view kPassword = "p<&>w 'x'";
// Differs from 5900, the port used when the configuration gives no valid one, so a port that was
// not taken from the configuration would show.
constexpr int kPort = 5901;
const std::string kFolder(kDroidVncFolder);

// Shares one fake device, one job and one shell among the helpers below. The connector's switch
// handler reads agentOnline at each request, so a test can set it after SetUp.
class DroidVncSetupTest : public DeviceToolsTest {
 protected:
  DroidVncContext context{.services = clients, .core = coreClient, .naming = naming};
  std::shared_ptr<Job> job = jobs.add("prepare-1", "start");
  AdbDeviceShell shell{naming.adb, adb.program(), "R1", job.get()};
  // Built with an empty source hash, like the central answer in SetUp, so its markerValue equals
  // its configHash.
  const DroidVncFiles wanted = droidVncFiles(kPassword, kPort, "");
  bool agentOnline = false;

  void SetUp() override {
    DeviceToolsTest::SetUp();
    // The password is sent with a blank in front, while the wanted settings are built without it;
    // they agree only if the blank is trimmed on the way.
    central.answer("/api/connector/manager/device-config", 200,
                   json::write(json::Value::object({{"ok", true},
                                                    {"store_id", 7},
                                                    {"store_name", "Store"},
                                                    {"vnc_password", " " + std::string(kPassword)},
                                                    {"vnc_port", kPort},
                                                    {"config_sha256", ""}})));
    central.answer("/api/connector/manager/fleet/status", 503, R"({"detail":"down"})");
    central.answer("/api/connector/manager/status", 503, R"({"detail":"down"})");
    // The connector's list and the Agent's own status below both name agent-r1, which gives a
    // match that is not by elimination.
    connector.answer("/api/local/devices", 200,
                     R"({"devices":[{"device_id":"agent-r1","agent_version":"3.2"}]})");
    // The Agent acts on the switch only while it is online, as it learns it from its heartbeat.
    connector.serve("/api/local/device/vnc", [this](const testing::Received& request) {
      const bool enabled = request.body.find("enabled")->asBool();
      // An enabled switch opens the fake server's port and a disabled one closes it. Offline, the
      // request is still answered with ok, but the port stays as it was.
      if (agentOnline) device.setVncServerPort(enabled ? std::optional(kPort) : std::nullopt);
      return std::pair{200, json::write(json::Value::object(
                                {{"ok", true}, {"online", agentOnline}, {"enabled", enabled}}))};
    });
    device.setPackages({{.name = std::string(kAgent), .agent = true, .version = "3.2"},
                        {.name = std::string(kDroidVncPackage), .version = "2.1"}});
    device.setAgent({{"device_id", "agent-r1"}, {"agent_version", "3.2"}});
    // Another app's service is enabled beforehand, so a set-up that overwrote the list instead of
    // extending it would be noticed.
    device.putSetting("secure", "enabled_accessibility_services", "com.other/.Reader");
  }

  // The terminal as a finished set-up left it, with or without the tested marker.
  void setUpAlready(bool tested) {
    device.putFile(kFolder + "/defaults.json", wanted.defaultsFile);
    device.setAppop(std::string(kDroidVncPackage), "PROJECT_MEDIA", "allow");
    // The input service is stored in lower case, so this terminal counts as configured only if
    // letter case is ignored.
    device.putSetting("secure", "enabled_accessibility_services",
                      "com.other/.Reader:" + text::toLowerAscii(kDroidVncInputService));
    // The markers hold "old" rather than the current hash: a test can then tell an untouched
    // marker from a rewritten one.
    device.putFile(kFolder + "/" + std::string(kConfigMarkerName), "old\n");
    if (tested) device.putFile(kFolder + "/" + std::string(kTestedMarkerName), "old\n");
  }

  std::vector<std::string> lines() const { return testing::jobLines(jobs, *job); }

  // The adb calls (after "-s R1") whose words contain the word.
  std::size_t callsWith(const std::string& word) const {
    std::size_t count = 0;
    for (const fakeadb::Words& call : adb.calls()) {
      // A call counts once however often the word occurs in it, and the word must match a whole
      // argument.
      if (std::find(call.begin(), call.end(), word) != call.end()) ++count;
    }
    return count;
  }

  // The switch requests in the order they arrived, true for on. It also checks that each one was
  // addressed to agent-r1.
  std::vector<bool> switches() const {
    std::vector<bool> asked;
    for (const auto& request : connector.received("/api/local/device/vnc")) {
      EXPECT_EQ(request.body.find("device_id")->asString(), "agent-r1");
      asked.push_back(request.body.find("enabled")->asBool());
    }
    return asked;
  }

  std::optional<std::string> marker(std::string_view name) const {
    return device.file(kFolder + "/" + std::string(name));
  }

  // The event log's whole text, used to check that the password was not written to it.
  std::string eventLog() const {
    std::ifstream in(events.path());
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
};

TEST_F(DroidVncSetupTest, AFreshTerminalIsSetUpOverAdbTestedAndMarked) {
  ASSERT_EQ(configureDroidVnc(context, shell), true);

  EXPECT_EQ(device.file(kFolder + "/defaults.json"), wanted.defaultsFile);
  EXPECT_EQ(device.appop(std::string(kDroidVncPackage), "PROJECT_MEDIA"), "allow");
  // The service is appended after the one that was there, with a colon between them.
  EXPECT_EQ(device.setting("secure", "enabled_accessibility_services"),
            "com.other/.Reader:" + std::string(kDroidVncInputService));
  EXPECT_EQ(device.setting("secure", "accessibility_enabled"), "1");
  // Without a hash from the source, the markers hold the hash of the written settings.
  EXPECT_EQ(marker(kConfigMarkerName), wanted.configHash + "\n");
  EXPECT_EQ(marker(kTestedMarkerName), wanted.configHash + "\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"start", "Настройка удалённого доступа",
                                               "Удалённый доступ настроен"}));

  // Started and stopped over adb, the password one word on the device as access key.
  bool keyed = false;
  for (const fakeadb::Words& words : device.shellLog()) {
    const auto key =
        std::find(words.begin(), words.end(), "net.christianbeier.droidvnc_ng.EXTRA_ACCESS_KEY");
    // The word after the extra's name must be the complete password, with its blank and quotes, so
    // a password split or altered by the device's shell fails here.
    if (key != words.end() && key + 1 != words.end()) keyed = *(key + 1) == kPassword;
  }
  EXPECT_TRUE(keyed);
  // The server was stopped again after the proof.
  EXPECT_EQ(device.vncServerPort(), std::nullopt);
  // The Agent was offline: its accepted switch-on is withdrawn all the same.
  EXPECT_EQ(switches(), (std::vector<bool>{true, false}));
  // The port probes left no adb forward behind.
  EXPECT_TRUE(fs::is_empty(adb.state() / "forwards"));
  // The password travels in the commands but must not reach the event log.
  EXPECT_EQ(eventLog().find(std::string(kPassword)), std::string::npos);
}

TEST_F(DroidVncSetupTest, ASetUpAndTestedTerminalIsLeftAlone) {
  setUpAlready(/*tested=*/true);
  const std::size_t before = adb.calls().size();
  EXPECT_EQ(configureDroidVnc(context, shell), false);
  EXPECT_EQ(lines(), std::vector<std::string>{"start"});
  // Nothing was copied, forwarded or set: reading uses other words, such as "get".
  EXPECT_EQ(callsWith("push") + callsWith("forward") + callsWith("put") + callsWith("set"), 0u);
  // Limits what the check of a finished terminal may cost, here to fewer than 12 adb calls.
  EXPECT_LT(adb.calls().size() - before, 12u);
  EXPECT_TRUE(switches().empty());
  EXPECT_EQ(marker(kTestedMarkerName), "old\n");
}

TEST_F(DroidVncSetupTest, AnUntestedSetUpIsTestedWithoutCopyingTheSettingsAgain) {
  setUpAlready(/*tested=*/false);
  EXPECT_EQ(configureDroidVnc(context, shell), true);
  EXPECT_EQ(lines()[1], "Настройка удалённого доступа");
  // With the tested marker absent the first configuration check is skipped, so the file is read
  // once, by the check that decides about copying.
  EXPECT_EQ(callsWith(kFolder + "/defaults.json"), 1u);  // read, not copied
  EXPECT_EQ(callsWith("PROJECT_MEDIA"), 2u);             // read, then set again
  EXPECT_EQ(marker(kTestedMarkerName), wanted.configHash + "\n");
  EXPECT_EQ(marker(kConfigMarkerName), wanted.configHash + "\n");
}

TEST_F(DroidVncSetupTest, AnOnlineAgentStartsTheServerAndTheAdbWayIsNotTaken) {
  agentOnline = true;
  // An empty password and port 70000, beyond the highest port 65535, stand for a configuration
  // without usable values; the settings file checked at the end holds the default password and
  // 5900.
  central.answer("/api/connector/manager/device-config", 200,
                 R"({"vnc_password":"","vnc_port":70000,"config_sha256":" src-hash "})");
  // The Agent's server listens on the store's port; here the configuration gives none.
  connector.serve("/api/local/device/vnc", [this](const testing::Received& request) {
    const bool enabled = request.body.find("enabled")->asBool();
    device.setVncServerPort(enabled ? std::optional(5900) : std::nullopt);
    // The answer says enabled even to a switch-off; testVnc looks only at whether the request
    // succeeded and at "online".
    return std::pair{200, R"({"ok":true,"online":true,"enabled":true})"};
  });
  EXPECT_EQ(configureDroidVnc(context, shell), true);
  EXPECT_EQ(callsWith("start-foreground-service"), 0u);
  // On for the test, off once the port was reached, and off again after the wait for it to close.
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, false}));
  // The source gave a hash, so the marker holds it without its blanks instead of the hash of the
  // settings.
  EXPECT_EQ(marker(kTestedMarkerName), "src-hash\n");
  EXPECT_EQ(device.file(kFolder + "/defaults.json"),
            droidVncFiles(kDefaultVncPassword.value(), 5900, "").defaultsFile);
}

TEST_F(DroidVncSetupTest, ANewTerminalMatchedOnlyByEliminationLeavesTheOtherAgentAlone) {
  // The store's one known terminal is another one, online; this kiosk's Agent has no id yet.
  agentOnline = true;
  connector.answer("/api/local/devices", 200,
                   R"({"devices":[{"device_id":"agent-other","agent_version":"3.2"}]})");
  // Without a device_id the terminal can be tied to agent-other only because that is the one
  // record left, which is the match by elimination.
  device.setAgent({{"agent_version", "3.2"}});
  EXPECT_EQ(configureDroidVnc(context, shell), true);
  // Not even a switch-off is sent, since no switch-on was accepted. The online Agent on the other
  // terminal sees no request.
  EXPECT_TRUE(connector.received("/api/local/device/vnc").empty());
  EXPECT_EQ(callsWith("start-foreground-service"), 2u);  // started and stopped over adb
  EXPECT_EQ(marker(kTestedMarkerName), wanted.configHash + "\n");
}

TEST_F(DroidVncSetupTest, APortThatNeverOpensFailsAndRemovesBothMarkers) {
  setUpAlready(/*tested=*/true);
  // Port 5800 disagrees with the wanted 5901, so the tested marker alone does not end the call and
  // the test is run again.
  device.putFile(kFolder + "/defaults.json", R"({"port": 5800})");
  // The service takes the start and nothing listens: adb's forward accepts and closes.
  adb.addScenario("*\tACTION_START\tprint\tStarting service: Intent { }");
  // The log line has runs of blanks, which the expected message shows squeezed to one.
  std::ofstream(device.folder() / "logcat") << "E DroidVNC:  no   projection\n";
  const auto configured = configureDroidVnc(context, shell);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message,
            "DroidVNC не открыл порт 5901. Agent VNC=false. Журнал: E DroidVNC: no projection");
  EXPECT_EQ(marker(kTestedMarkerName), std::nullopt);
  EXPECT_EQ(marker(kConfigMarkerName), std::nullopt);
  // The offline Agent's accepted switch-on is withdrawn on the failing path too.
  EXPECT_EQ(switches(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::is_empty(adb.state() / "forwards"));
}

TEST_F(DroidVncSetupTest, FailuresOnTheWayNameTheirStep) {
  // The cases follow the order of the steps: folder, settings, start, markers. A failed mkdir
  // reports the exit status, while the others quote what adb printed.
  const struct {
    std::string scenario;
    std::string error;
  } cases[] = {
      {"1\tmkdir\tfail\tmkdir: Read-only file system",
       "не удалось создать каталог DroidVNC: exit status 1"},
      {"1\tpush\tfail\tadb: error: failed to copy",
       "defaults.json не передан: adb: error: failed to copy"},
      {"1\tACTION_START\tfail\tError: boom", "DroidVNC не запущен через ADB: Error: boom"},
      {"*\tscanlume-config.sha256\tfail\tadb: error: closed",
       "маркер DroidVNC не передан после ожидания переподключения ADB: adb: error: closed"},
  };
  for (const auto& c : cases) {
    // The earlier scenario is removed so that it cannot fail a step of the next case. The device
    // itself is kept, with what earlier cases wrote to it.
    fs::remove_all(adb.state() / "scenario");
    adb.addScenario(c.scenario);
    const auto configured = configureDroidVnc(context, shell);
    ASSERT_FALSE(configured) << c.scenario;
    EXPECT_EQ(configured.error().message, c.error);
    // Holds for the marker case as well, where the server had been started and must be stopped
    // before the markers are pushed.
    EXPECT_EQ(device.vncServerPort(), std::nullopt) << c.scenario;
  }
  // Every switch-on the connector accepted was withdrawn.
  const std::vector<bool> asked = switches();
  // The first two cases fail before a switch is sent, and the last two send one on and one off
  // each. Equal counts fit an offline Agent; an online one would be sent two switch-offs.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), true),
            std::count(asked.begin(), asked.end(), false));
}

TEST_F(DroidVncSetupTest, NothingHappensWithoutTheAppAndTheConfigurationMustCome) {
  device.setPackages({{.name = std::string(kAgent), .agent = true, .version = "3.2"}});
  EXPECT_EQ(configureDroidVnc(context, shell), false);
  // The missing app is noticed before the central service is asked.
  EXPECT_TRUE(central.received("/api/connector/manager/device-config").empty());

  device.setPackages({{.name = std::string(kDroidVncPackage), .version = "2.1"}});
  central.answer("/api/connector/manager/device-config", 503, R"({"detail":"central down"})");
  // The manager core fails as well, so no source can supply the configuration. The error checked
  // below carries the central service's detail.
  core.setReply("/api/device-config", 500, json::Value::object({{"error", "no bundle"}}));
  const auto configured = configureDroidVnc(context, shell);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message, "настройка DroidVNC: central down");
  // The terminal was not touched: creating the folder would have been the first change.
  EXPECT_EQ(callsWith("mkdir"), 0u);
}

TEST_F(DroidVncSetupTest, TheSwitchNeedsAnIdAndARecordAtTheConnector) {
  EXPECT_EQ(switchAgentVnc(clients, "  ", true).error().message,
            "Android-ID устройства не определён");
  // A blank id is refused before a request is sent.
  EXPECT_TRUE(switches().empty());
  // Status 200 is not enough: with "ok" false the command counts as unconfirmed.
  connector.serve("/api/local/device/vnc", [](const testing::Received&) {
    return std::pair{200, R"({"ok":false,"online":false,"enabled":true})"};
  });
  EXPECT_EQ(switchAgentVnc(clients, "agent-r1", true).error().message,
            "локальный Connector не подтвердил тестовую команду VNC");
  // For another HTTP status the error quotes the code and the body as received.
  connector.serve("/api/local/device/vnc", [](const testing::Received&) {
    return std::pair{403, R"({"error":"local_only"})"};
  });
  EXPECT_EQ(switchAgentVnc(clients, "agent-r1", false).error().message,
            R"(local connector HTTP 403: {"error":"local_only"})");
  connector.serve("/api/local/device/vnc", [](const testing::Received&) {
    return std::pair{200, R"({"ok":true,"online":true,"enabled":false})"};
  });
  // Blanks around the id are accepted, unlike an id made of blanks alone. The result repeats the
  // connector's "online" and "enabled".
  const auto switched = switchAgentVnc(clients, " agent-r1 ", false);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->online);
  EXPECT_FALSE(switched->enabled);
}

}  // namespace
}  // namespace scanlume::manager
