/*
 * Runs the authorisation of a terminal from end to end against a fake adb and a real connector
 * process, then checks what was left in four places: the connector's registry, the settings of the
 * two apps, the job's lines and the event log. The fixture adds one terminal and one job, and its
 * authorise() drives every attempt through authoriseForPreparation. Device state and adb scenarios
 * have to be set before that call, because the whole exchange finishes inside it. The last two
 * tests need no terminal: one feeds scripted connector replies to requestLocalBootstrap, the other
 * compares readiness marks directly.
 */
#include "manager/tooling/authorisation/authorisation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "manager/tooling/authorisation/terminal_test_support.h"
#include "manager/tooling/fleet/scripted_peer.h"

namespace scanlume::manager {
namespace {

using testing::ConnectedTerminalTest;

constexpr std::string_view kSerial = "R58M1";
// The expected "Client readiness confirmed" line spells this id out again, so the two change
// together.
constexpr std::string_view kAndroidID = "8f1c2a77d0e4";

class AuthorisationTest : public ConnectedTerminalTest {
 protected:
  // Built after the base class's members, so the fake adb exists already, but before SetUp starts
  // the connector.
  fakeadb::Device device = addTerminal(std::string(kSerial), std::string(kAndroidID));
  std::shared_ptr<Job> job = jobs.add("v11440-1", "Запуск подготовки профиля: cc600");

  // An empty serverURL stands for the connector's own address with a slash added. The Agent is
  // expected to end up with the address without that slash, so each default call also checks the
  // trimming.
  Result<void> authorise(std::string serverURL = "") {
    return authoriseForPreparation(auth, *job, adb.program(), kSerial,
                                   {.serverURL = serverURL.empty() ? connectorURL + "/" : serverURL,
                                    .name = "Касса 'у входа'",
                                    .deviceID = std::string(kAndroidID)});
  }

  // The prefix is compared after lines() has cut off the time stamp, so it starts at the first
  // word of the message.
  bool hasLine(std::string_view prefix) const {
    const auto all = lines(*job);
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }

  // Counts calls, not occurrences, and a call counts only if one whole argument equals the word:
  // "com.test.agent" would not match "com.test.agent.SYNC_NOW".
  std::size_t adbCallsWith(std::string_view word) const {
    std::size_t count = 0;
    for (const auto& call : adb.calls()) {
      if (std::find(call.begin(), call.end(), word) != call.end()) ++count;
    }
    return count;
  }
};

TEST_F(AuthorisationTest, TheAgentAndTheClientTakeTheConnectorsCredentialsEvenFromASlowAgent) {
  // The Agent needs 20 s to reach the connector: the manager nudges it until it is online.
  auto agent = device.agent();
  // The manager's pauses return at once and move the terminal's clock, so the 20 s cost the test
  // no real time.
  agent["_token_delay_ms"] = "20000";
  agent["autostart"] = "false";
  device.setAgent(agent);

  ASSERT_TRUE(authorise()) << eventLog();

  const auto records = connectorDevices();
  ASSERT_EQ(records.size(), 1u);
  const json::Value& record = records.front();
  EXPECT_EQ(record.find("device_id")->asString(), kAndroidID);
  EXPECT_EQ(record.find("name")->asString(), "Касса 'у входа'");
  EXPECT_EQ(record.find("hardware_id")->asString(), kSerial);
  // This is the version of the installed Client package; the Agent's is 3.2.
  EXPECT_EQ(record.find("app_version")->asString(), "2.7");
  const std::string token = record.find("token")->asString();
  // The registry on disk is the reference: the Agent and the Client must both hold exactly the
  // token recorded there.
  EXPECT_EQ(device.agent()["_device_token"], token);
  EXPECT_EQ(device.agent()["server_url"], connectorURL);
  // The space and the apostrophes have to survive the trip through adb's command line to the Agent
  // unchanged.
  EXPECT_EQ(device.agent()["name"], "Касса 'у входа'");
  EXPECT_EQ(device.client()["token"], token);
  EXPECT_GT(record.find("client_bootstrap_at")->toInt64().value_or(0), 0);

  EXPECT_TRUE(hasLine("Авторизация Agent и Client подтверждена"));
  EXPECT_FALSE(hasLine("Первое восстановление не подтвердилось"));
  const std::string log = eventLog();
  EXPECT_NE(log.find("Agent atomic auth configuration: "), std::string::npos);
  EXPECT_NE(log.find("Agent token сохранён после перезапуска процесса"), std::string::npos);
  EXPECT_NE(log.find("Client readiness confirmed: device_id=\"8f1c2a77d0e4\""), std::string::npos);
  EXPECT_NE(log.find("Повторный запуск без token не выполняется"), std::string::npos);
  // Neither the token nor the bootstrap code reach the event log.
  EXPECT_EQ(log.find(token), std::string::npos);
  // The Agent was nudged while it connected, besides the first SYNC_NOW.
  EXPECT_GE(adbCallsWith("com.test.agent.SYNC_NOW"), 2u);
}

// The USB link drops while the Agent waits for its token: the wait goes on, and what happened to
// the link is in the job's lines of the event log.
TEST_F(AuthorisationTest, ALinkLostWhileTheAgentWaitsForItsTokenIsRecorded) {
  auto agent = device.agent();
  agent["_token_delay_ms"] = "20000";
  device.setAgent(agent);
  // The link is there when the Agent is set up, then gone for the first checks of the wait.
  adb.addScenario("1\tget-state\tprint\tdevice");
  // The leading number is how many calls a scenario answers. The first get-state gets "device",
  // the next six get "offline", and from the eighth on the terminal answers for itself, which lets
  // the wait report the link as restored.
  adb.addScenario("6\tget-state\toffline");

  ASSERT_TRUE(authorise()) << eventLog();
  const std::string log = eventLog();
  EXPECT_NE(log.find("detail: ADB временно пропал на этапе «ожидание token Agent»; Manager "
                     "ожидает повторное подключение устройства"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("detail: ADB восстановлен; продолжаю этап «ожидание token Agent»"),
            std::string::npos)
      << log;
}

// An Agent that starts by itself is not told to resume while it connects; it is still asked to
// sync.
TEST_F(AuthorisationTest, AnAgentThatStartsByItselfIsOnlyAskedToSync) {
  auto agent = device.agent();
  agent["_token_delay_ms"] = "20000";
  agent["autostart"] = "true";
  device.setAgent(agent);
  ASSERT_TRUE(authorise()) << eventLog();
  // Exactly one RESUME: a second would mean that the wait had sent it again.
  EXPECT_EQ(adbCallsWith("com.test.agent.RESUME"), 1u);
  EXPECT_GE(adbCallsWith("com.test.agent.SYNC_NOW"), 2u);
}

// The Agent's own word that it kept the credentials, and its versions, decide whether the
// authorisation goes on; none of these reaches the Client.
TEST_F(AuthorisationTest, AnAgentThatDidNotSaveOrDisagreesWithItselfStopsBeforeTheClient) {
  struct Case {
    std::string name;
    // Run only after the loop has put a new terminal into the fixture's device, so the serial is
    // read from that terminal and not from the one present when the table is built.
    std::function<void()> arrange;
    std::string error;
  };
  // Each case on a terminal of its own; a scripted answer is the one of its serial only.
  const Case cases[] = {
      {"saved, with an error",
       [this] {
         // The answer holds both the word for a saved configuration and an error; the error must
         // win.
         adb.addScenario("*\thardware_id " + device.serial() +
                         "\tprint\tBroadcast completed: result=0, data=\"auth_config_saved "
                         "error=storage\"");
       },
       "Agent не подтвердил атомарное сохранение кода: Broadcast completed: result=0, "
       "data=\"auth_config_saved error=storage\""},
      {"not saved",
       [this] {
         // A broadcast that completed with result=0 but carries no data does not prove that
         // anything was saved.
         adb.addScenario("*\thardware_id " + device.serial() +
                         "\tprint\tBroadcast completed: result=0");
       },
       "Agent не подтвердил атомарное сохранение кода: Broadcast completed: result=0"},
      {"package 3.1, runtime 3.0",
       [this] {
         // The installed package says 3.1 while the Agent reports 3.0 about itself; the error asks
         // for the package's version.
         device.setPackages(
             {{.name = std::string(testing::kAgentPackage), .agent = true, .version = "3.1"},
              {.name = std::string(testing::kClientPackage), .client = true, .version = "2.7"}});
         device.setAgent({{"agent_version", "3.0"}, {"autostart", "true"}});
       },
       "Agent имеет несогласованную версию: Android package=\"3.1\" runtime=\"3.0\"; требуется "
       "Agent 3.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index plus 2, giving R58M2, R58M3 and R58M4; R58M1 is the fixture's own terminal.
    // The loop variable must stay a reference, since the index comes from its address within the
    // array.
    const std::string number = std::to_string(2 + (&c - cases));
    const std::string androidID = "5e0d1c2b3a4" + number;
    device = addTerminal("R58M" + number, androidID);
    c.arrange();
    const auto done =
        authoriseForPreparation(auth, *job, adb.program(), device.serial(),
                                {.serverURL = connectorURL, .name = "Касса", .deviceID = androidID});
    ASSERT_FALSE(done);
    // The reason is searched for inside the message, which may carry other text around it.
    EXPECT_NE(done.error().message.find(c.error), std::string::npos) << done.error().message;
    EXPECT_TRUE(device.client().empty());
  }
}

TEST_F(AuthorisationTest, AnAgentThatNeverTakesItsTokenEndsThePreparationAfterTheFirstAttempt) {
  // The Agent is sent to a server where nothing answers.
  const std::uint16_t nobody = testsupport::freeLoopbackPort();
  const auto done = authorise(fmt::format("http://127.0.0.1:{}", nobody));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with(
      "Agent не восстановил token; данные Client не очищались: Agent не подтвердил получение "
      "token после RESUME/SYNC_NOW; "))
      << done.error().message;
  EXPECT_NE(done.error().message.find("; AndroidRuntime: "), std::string::npos);
  EXPECT_TRUE(
      hasLine("Первое восстановление не подтвердилось: Agent не подтвердил получение token"));
  EXPECT_FALSE(hasLine("Client ещё не подтвердил token"));
  // Later attempts begin with an ADB restart, so no kill-server means that no second attempt
  // began.
  EXPECT_EQ(adbCallsWith("kill-server"), 0u);
  EXPECT_TRUE(device.client().empty());
}

TEST_F(AuthorisationTest, AClientThatDidNotReachTheConnectorIsRetriedWithAFreshBootstrap) {
  // The first attempt's two starts of the Client do nothing.
  adb.addScenario(
      "2\tcom.test.client/.MainActivity\tprint\tStarting: Intent { cmp=com.test.client/.Main }");
  ASSERT_TRUE(authorise()) << eventLog();
  EXPECT_TRUE(
      hasLine("Первое восстановление не подтвердилось: Client не подтвердил обмен "
              "bootstrap; ручная активация на Client отключена"));
  EXPECT_TRUE(hasLine("Client ещё не подтвердил token; повтор 2/3 без очистки данных"));
  EXPECT_FALSE(hasLine("Client ещё не подтвердил token; повтор 3/3"));
  EXPECT_TRUE(hasLine("Авторизация Agent и Client подтверждена"));
  const auto records = connectorDevices();
  // The second bootstrap renews the terminal's record and does not add another one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(device.client()["token"], records.front().find("token")->asString());
}

TEST(LocalBootstrapTest, TheConnectorsReplyMustCarryEveryCredential) {
  testing::ScriptedPeer connector;
  httpclient::Client http;
  // The good replies show that the token is trimmed and that an empty device_token falls back to
  // device.token. In the bad ones a blank agent_code counts as missing, just like an absent field.
  const struct {
    std::string reply;
    std::string error;  // empty: success with token "t-1"
  } cases[] = {
      {R"({"ok":true,"agent_code":"4417","bootstrap_code":"b","device_token":" t-1 "})", ""},
      {R"({"ok":true,"agent_code":"4417","bootstrap_code":"b","device_token":"",)"
       R"("device":{"token":"t-1"}})",
       ""},
      {R"({"ok":true,"agent_code":"4417","bootstrap_code":"b","device":{}})",
       "локальный Connector не выдал token Client"},
      {R"({"ok":true,"agent_code":" ","bootstrap_code":"b","device_token":"t"})",
       "локальный Connector не выдал код Agent"},
      {R"({"ok":true,"agent_code":"4417","device_token":"t"})",
       "локальный Connector не выдал bootstrap Client"},
  };
  EventLog events{DataFolder{std::filesystem::temp_directory_path()}};
  for (const auto& c : cases) {
    connector.answer("/api/local/device/activate", 200, c.reply);
    FleetCache cache{std::filesystem::temp_directory_path()};
    // The fleet's own calls stay empty, as the request goes out through auth.connector. The
    // context keeps a reference to this object, so it must outlive auth.
    const FleetContext fleet{.connector = {},
                             .central = {},
                             .cache = cache,
                             .events = events,
                             .clock = clock::systemClock()};
    JobRegistry jobs{events, clock::systemClock()};
    const AuthorisationContext auth{
        .adb = {.clock = clock::systemClock(), .jobs = jobs},
        .clientPackage = "c",
        .connector =
            [&](std::string_view method, std::string_view path, const json::Value* body) {
              httpclient::Request request;
              request.method = std::string(method);
              request.url = connector.url() + std::string(path);
              request.body = json::write(*body);
              auto reply = http.send(request);
              if (!reply) return Result<json::Value>(fail(reply.error()));
              // A reply that is not JSON becomes a null value here, while a failed transfer is
              // passed on as an error.
              return Result<json::Value>(json::parse(reply->body).value_or(json::Value()));
            },
        .fleet = fleet};
    const auto issued = requestLocalBootstrap(
        auth,
        {.deviceID = " d-1 ", .name = "N", .clientVersion = "2.7", .ip = "", .hardwareID = "R"});
    if (c.error.empty()) {
      ASSERT_TRUE(issued) << c.reply << ": " << issued.error().message;
      EXPECT_EQ(issued->deviceToken, "t-1");
    } else {
      ASSERT_FALSE(issued) << c.reply;
      EXPECT_EQ(issued.error().message, c.error);
    }
  }
  // Each round sends the same terminal, so the first request stands for the rest.
  const auto sent = connector.received("/api/local/device/activate");
  ASSERT_FALSE(sent.empty());
  // The id arrives trimmed, the empty ip is still sent, and device_type is added by the code under
  // test. The comparison is on text, so the order of the members counts too.
  EXPECT_EQ(json::write(sent.front().body),
            R"({"device_id":"d-1","name":"N","device_type":"cc600","app_version":"2.7","ip":"",)"
            R"("hardware_id":"R"})");
}

TEST(ClientReadinessTest, OnlyALaterMarkCountsAsReady) {
  const ReadinessMarks before{.bootstrapAt = 100, .seenAt = 200};
  // One later mark is enough: 101 against 100 is ready even though the missing client_seen_at
  // reads as 0. Marks may be numeric strings, so "201" beats 200, and fractions are dropped, so
  // 100.9 is still 100.
  const struct {
    std::optional<DeviceRecord> record;
    bool ready;
  } cases[] = {
      {std::nullopt, false},
      {DeviceRecord{{"client_bootstrap_at", 100}, {"client_seen_at", 200}}, false},
      {DeviceRecord{{"client_bootstrap_at", 100}, {"client_seen_at", "201"}}, true},
      {DeviceRecord{{"client_bootstrap_at", 100.9}, {"client_seen_at", 200}}, false},
      {DeviceRecord{{"client_bootstrap_at", 101}}, true},
      {DeviceRecord{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientReadinessAdvanced(c.record, before), c.ready)
        << (c.record ? json::write(json::Value(*c.record)) : "none");
  }
}

}  // namespace
}  // namespace scanlume::manager
