#include "manager/tooling/wince/wince_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/platform/program_run.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/web/tokens.h"
#include "manager/shell/web/wrappers.h"
#include "manager/tooling/wince/deploy.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/fakewintools/fake_tools.h"
#include "testing/mk500sim/simulated_terminal.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
namespace mk500 = scanlume::testing::mk500;
using httpserver::Request;
using httpserver::ResponseWriter;
using namespace std::chrono_literals;

constexpr std::string_view kIni = "\\Application\\MK500Scanlume\\Mk500Scanlume.ini";
constexpr std::string_view kRestartMarker = "\\Application\\MK500Scanlume\\Mk500Scanlume.restart";

struct Reply {
  int status = 0;
  json::Value body;
};

// The routes behind the manager's guard on a loopback server, the real helper over the Remote
// API stand-in and a simulated terminal, a fake manager core that names an in-process central
// service, and the fake Windows tools.
class WinceRoutesTest : public ::testing::Test {
 protected:
  // The members, and with them the connector, already exist when this runs. What is left is the
  // environment, the terminal's settings file, the central service and the routes.
  void SetUp() override {
    ::setenv("SCANLUME_RAPI_LIBRARY", SCANLUME_FAKE_RAPI, 1);
    ::setenv("SCANLUME_WINDOWS_TOOLS", testing::FakeWindowsTools::folder().c_str(), 1);
    ::setenv("ProgramFiles", (dir.path() / "Program Files").c_str(), 1);
    ::unsetenv("ProgramFiles(x86)");
    ::unsetenv("WINDIR");
    // The starting identity: the name and PIN differ from what the rename and deployment tests
    // write, so an unchanged file cannot pass for a written one.
    terminal.put(kIni, "DEVICE_ID=MK5-0042\r\nDEVICE_NAME=Касса\r\nPIN=1111\r\n");

    central.handle("/api/connector/manager/device/rename", [this](Request& request,
                                                                  ResponseWriter& w) {
      std::lock_guard lock(mu);
      // A body that does not parse is recorded as null instead of being dropped, so the count of
      // calls stays right and the field checks show the bad body.
      renames.push_back(json::parse(request.readAll(1 << 20).value_or("")).value_or(nullptr));
      // The call is recorded before the refusal, which is why the refused rename still counts as
      // one central call.
      if (centralRefuses) {
        return httpserver::writeJSON(w, 404, json::Value::object({{"detail", "device_not_found"}}));
      }
      httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
    });
    central.handle(
        "/api/connector/manager/device/prepared", [this](Request& request, ResponseWriter& w) {
          std::lock_guard lock(mu);
          prepared.push_back(json::parse(request.readAll(1 << 20).value_or("")).value_or(nullptr));
          httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
        });
    // The service must run before the core's replies are set below, because both replies carry its
    // URL.
    central.start();
    // The trailing slash is deliberate: the deployment test expects the address without it in the
    // log and in the terminal's SERVER line.
    setDeviceServerURL("http://192.168.1.20:8096/");
    core.setReply(
        "/api/config", 200,
        json::Value::object({{"installation_id", "inst-1"}, {"server_url", central.url() + "/"}}));

    // The guard wraps the router's handler, so each request to this server passes the token check
    // before it reaches a route.
    registerWinceRoutes(router, wince);
    server.start(apiGuard(guard, router.handler()));
  }
  void TearDown() override {
    ::unsetenv("SCANLUME_RAPI_LIBRARY");
    ::unsetenv("SCANLUME_WINDOWS_TOOLS");
    ::unsetenv("ProgramFiles");
  }

  // The local connector's activation route, started before the clients that call it.
  std::string startConnector() {
    // Called from the initializer of the services member, before SetUp. It may therefore touch
    // just the members declared above that one: the mutex, the activation list, the canned answer
    // and the connector itself.
    connector.handle("/api/local/device/activate", [this](Request& request, ResponseWriter& w) {
      std::lock_guard lock(mu);
      activations.push_back(json::parse(request.readAll(1 << 20).value_or("")).value_or(nullptr));
      // The activation has been recorded by now, so a test can count it even when the canned
      // answer refuses or confirms nothing.
      if (activationAnswer) {
        return httpserver::writeJSON(w, activationAnswer->status, activationAnswer->body);
      }
      // The default confirmation echoes the posted record as the device, with a token beside it.
      // The deployment accepts this as proof; an answer with neither, or with a null record and a
      // blank token, is turned down.
      httpserver::writeJSON(
          w, 200,
          json::Value::object(
              {{"ok", true}, {"device_token", "tok"}, {"device", activations.back()}}));
    });
    connector.start();
    return connector.url();
  }
  // Replaces the whole status reply, so the central URL and connector id are repeated here. A test
  // can call it again later to move the connector to another address, such as a loopback one.
  void setDeviceServerURL(std::string url) {
    core.setReply(
        "/api/status", 200,
        json::Value::object({{"connector", json::Value::object({{"central_url", central.url()},
                                                                {"connector_id", "conn-1"},
                                                                {"device_server_url", url}})}}));
  }

  // Sends one request to the fixture's server. Without a token argument the session token goes
  // out; passing another header and token tests the guard's other way in.
  Reply call(std::string method, std::string_view target, std::string body = {},
             std::string_view header = kSessionHeader, std::string token = {}) {
    httpclient::Request request;
    request.method = std::move(method);
    request.url = server.url() + std::string(target);
    request.body = std::move(body);
    request.headers.set(header, token.empty() ? session : token);
    auto response = http.send(request);
    EXPECT_TRUE(response) << response.error().message;
    // The expectation above has already failed the test. The empty reply lets the caller go on to
    // its own checks instead of reading a missing response.
    if (!response) return {};
    return {response->status, response->json().value_or(nullptr)};
  }
  Reply status(std::string_view query = "") {
    return call("GET", "/api/wince/status" + std::string(query));
  }
  Reply rename(std::string name) {
    return call("POST", "/api/wince/name", json::write(json::Value::object({{"name", name}})));
  }

  // A helper of the test's own in place of the real one.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The file is run directly through its first line, so it needs the execute permission that a
    // newly written file lacks.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A package in the cache and its catalog entry, verified as a server catalog marks it.
  void publish(std::string key, std::string version, std::string_view content) {
    fs::create_directories(dir.path() / "packages");
    // Truncates, so publishing a key again replaces the whole package even when the new content is
    // shorter.
    std::ofstream(componentPath(key), std::ios::binary | std::ios::trunc) << content;
    std::lock_guard lock(mu);
    // Publishing a key twice must leave one entry. The old one goes and the new one is appended,
    // so the most recently published package is last in the list; one deployment case relies on
    // that.
    std::erase_if(catalog.components, [&](const Component& c) { return c.key == key; });
    catalog.components.push_back({.key = key,
                                  .label = "label of " + key,
                                  .available = true,
                                  .version = std::move(version),
                                  .local_ok = true});
  }
  // The file name is the bare catalog key without an extension. The context hands this same
  // function to the code under test, so both look in the same place.
  fs::path componentPath(std::string_view key) const {
    return dir.path() / "packages" / std::string(key);
  }
  // The job's view once it has ended.
  json::Value finishedJob(const std::string& id) {
    std::shared_ptr<Job> job = jobs.find(id);
    EXPECT_TRUE(job);
    if (!job) return nullptr;
    json::Value view;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          // The view is assigned outside the lambda, so the poll that first sees the job done is
          // also the one returned. The limit is in real time, since the job runs real processes.
          view = jobs.view(*job);
          return view.find("Done")->asBool();
        },
        std::chrono::seconds(120)));
    return view;
  }
  std::string deploy(std::string body = "{}") {
    const Reply reply = call("POST", "/api/wince/deploy", std::move(body));
    EXPECT_EQ(reply.status, 200) << json::write(reply.body);
    // An empty id stands for a reply without one; the status check above has then most likely
    // failed already.
    const json::Value* id = reply.body.find("job_id");
    return id ? id->asString() : "";
  }
  // Joins the log lines with a newline after each, so a test can search for text and compare
  // positions across the whole log.
  static std::string logText(const json::Value& view) {
    std::string text;
    for (const json::Value& line : view.find("Logs")->asArray()) text += line.asString() + "\n";
    return text;
  }

  // Declaration order matters from here to the end of the class: members are built from top to
  // bottom and destroyed in reverse. The folder comes first because the core, the event log and
  // the tools take their paths from it, and it is removed last.
  testsupport::TempDir dir;
  mk500::SimulatedTerminal terminal;
  testing::FakeWindowsTools tools;
  fakemanagercore::FakeCore core{dir.path()};
  // Shared by the job registry and the WinCE tools. It stands still between advances, so cache
  // ages and the rename's time stamp can be checked exactly.
  clock::ManualClock clock;
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  // Guards the recorded calls and the catalog, which server threads and the job use while the
  // test's own thread reads or changes them.
  std::mutex mu;
  std::vector<json::Value> activations;
  // The connector's answer to an activation in place of its confirmation (the record and a
  // token).
  std::optional<Reply> activationAnswer;
  httpserver::testing::Peer connector;
  // Starting the connector inside this initializer gives the clients its URL at construction.
  // Moving this line above the connector or the activation members would make the call use objects
  // that are not built yet.
  ServiceClients services{coreClient, http, clock::systemClock(), startConnector()};
  httpserver::testing::Peer central;
  std::vector<json::Value> renames;
  std::vector<json::Value> prepared;
  bool centralRefuses = false;
  // Left empty, the fleet lookup finds no device, and the status has the terminal's own name to
  // show.
  std::optional<json::Value> fleetRecord;
  // Left empty, the configuration callback fails with an HTTP 503 text. A rename then falls back
  // to defaults, while a deployment stops with that text in its error.
  std::optional<DeviceConfig> store;
  // The source matters as much as the entries: the same verified packages under the source
  // \"local\" are refused by the WMDC installation.
  ComponentCatalog catalog{.catalog_source = "server"};
  std::vector<pid_t> activated;
  // Made once and handed to the guard below, so the token that call() sends is the one the guard
  // expects.
  std::string session = newLocalSession();
  EventLog events{DataFolder{dir.path()}};
  JobRegistry jobs{events, clock};
  GuardContext guard{.sessionToken = session, .folder = DataFolder{dir.path()}, .events = events};
  // The callbacks capture the fixture and read its members when called, not now. A test can
  // therefore change the catalog, the fleet record or the store configuration after construction
  // and have the next request see it.
  WinceTools wince{WinceContext{
      .helper = SCANLUME_WINCE_HELPER_BIN,
      .clock = clock,
      .services = services,
      .core = coreClient,
      .jobs = jobs,
      .events = events,
      .packages = dir.path() / "packages",
      .componentPath = [this](std::string_view key) { return componentPath(key); },
      .loadCatalog =
          [this](bool) {
            std::lock_guard lock(mu);
            return catalog;
          },
      .findFleetDevice = [this](std::string_view) { return fleetRecord; },
      .deviceConfig = [this]() -> Result<DeviceConfig> {
        if (store) return *store;
        return fail("device-config: HTTP 503");
      },
      .defaultVncPassword = "5807",
      .windowsTools = testing::FakeWindowsTools::folder(),
      .powershell =
          testing::FakeWindowsTools::folder() / "WindowsPowerShell" / "v1.0" / "powershell.exe",
      .backupRoot = dir.path() / "mk500-backups",
      .activateWindow =
          [this](std::span<const pid_t> ids) {
            activated.assign(ids.begin(), ids.end());
            return false;
          }}};
  httpserver::Router router;
  // Declared last and so destroyed first, before the router, the tools and the recorded lists that
  // its handlers use.
  httpserver::testing::Peer server;
};

TEST_F(WinceRoutesTest, StatusShowsTheConnectedTerminalAndThePackagePaths) {
  // The blanks around the name are there to be trimmed: the device's name is expected without
  // them, while the central record further down must come back unchanged.
  fleetRecord = json::Value::object({{"device_id", "MK5-0042"}, {"name", " Касса у входа "}});
  const Reply reply = status();
  ASSERT_EQ(reply.status, 200);
  const json::Value& body = reply.body;
  EXPECT_EQ(json::defaultText(body.find("connected")), "true");
  EXPECT_EQ(json::defaultText(body.find("helper_available")), "true");
  EXPECT_EQ(json::defaultText(body.find("wmdc_installed")), "false");
  EXPECT_EQ(json::defaultText(body.find("device_profile")), "wince");
  const json::Value* device = body.find("device");
  ASSERT_TRUE(device && device->isObject());
  EXPECT_EQ(device->find("device_id")->asString(), "MK5-0042");
  // The fleet's name wins over the terminal's; the detail is the helper's own line.
  EXPECT_EQ(device->find("device_name")->asString(), "Касса у входа");
  const auto detail = json::parse(body.find("detail")->asString());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("device_name")->asString(), "Касса");
  EXPECT_EQ(*body.find("central_device"), *fleetRecord);
  // Nothing was published in this test, yet the paths are filled in: they say where a package
  // belongs, not that it is there.
  EXPECT_EQ(body.find("cerhost_path")->asString(),
            (dir.path() / "packages" / "cerhost_windows").string());
  EXPECT_EQ(body.find("installer_package_paths")->find("driver_x86")->asString(),
            (dir.path() / "packages" / "wmdc_drv_x86").string());
  // sc.exe was asked for both services, in order, as nothing else showed WMDC.
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"sc.exe\tquery\tRapiMgr", "sc.exe\tquery\tWcesComm"}));
}

TEST_F(WinceRoutesTest, WMDCIsFoundByItsProgramFirstThenByItsService) {
  // No program file exists yet, so the lookup gets as far as the services and reports the one it
  // found with a \"service:\" prefix.
  tools.addService("WcesComm");
  EXPECT_EQ(status().body.find("wmdc_path")->asString(), "service:WcesComm");
  const fs::path program =
      dir.path() / "Program Files" / "Windows Mobile Device Center" / "wmdc.exe";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "MZ";
  // The service is still registered, so the program's path in the answer proves its precedence.
  // The clock has not moved since the first status either, so a cached terminal inspection does
  // not hold back the WMDC lookup.
  const Reply reply = status();
  EXPECT_EQ(json::defaultText(reply.body.find("wmdc_installed")), "true");
  EXPECT_EQ(reply.body.find("wmdc_path")->asString(), program.string());
}

TEST_F(WinceRoutesTest, MissingHelperIsNotRun) {
  // Works on a copy of the context, so the fixture's own tools keep the real helper. The changed
  // tools need their own router and server, as the fixture's routes are bound to the first ones.
  WinceContext context = wince.context();
  context.helper = dir.path() / "scanlume-wince-helper";
  WinceTools missing{std::move(context)};
  httpserver::Router routes;
  registerWinceRoutes(routes, missing);
  httpserver::testing::Peer other;
  other.start(apiGuard(guard, routes.handler()));
  httpclient::Request request;
  request.url = other.url() + "/api/wince/status";
  request.headers.set(kSessionHeader, session);
  auto response = http.send(request);
  ASSERT_TRUE(response);
  const json::Value body = response->json().value_or(nullptr);
  EXPECT_EQ(json::defaultText(body.find("helper_available")), "false");
  EXPECT_EQ(json::defaultText(body.find("connected")), "false");
  // The text for a check that never took place, as opposed to a helper that ran and failed, whose
  // own message would stand here.
  EXPECT_EQ(body.find("detail")->asString(), "WMDC/RAPI не проверен");
  EXPECT_TRUE(body.find("device")->isNull());
  // The package paths do not depend on the helper and are still given.
  EXPECT_FALSE(body.find("cerdisp_path")->asString().empty());
}

TEST_F(WinceRoutesTest, ConnectedResultIsFreshForEightSecondsAndShownThirtyAfterAFailure) {
  auto deviceID = [](const Reply& r) {
    const json::Value* device = r.body.find("device");
    // A status without a terminal has a null device; the placeholder makes such a result readable
    // in a failed comparison.
    return device && device->isObject() ? device->find("device_id")->asString() : "<none>";
  };
  ASSERT_EQ(deviceID(status()), "MK5-0042");
  // Within 8 s the cached result answers: a terminal renamed meanwhile is not seen.
  terminal.put(kIni, "DEVICE_ID=MK5-0043\r\n");
  clock.advance(7s);
  EXPECT_EQ(deviceID(status()), "MK5-0042");
  // Forcing skips the cached result, and what it finds becomes the new last good inspection. The
  // 20 s and 40 s below are counted from here, not from the first status: 7 s on the clock, then
  // 27 s, then 47 s.
  EXPECT_EQ(deviceID(status("?force=1")), "MK5-0043");

  // The Remote API fails 20 s after the last good inspection: the old terminal stays shown.
  terminal.setScript("init fail hresult=0x80004005");
  // 20 s is past the 8 s of freshness, so the helper runs again and fails, but within the 30 s in
  // which the last good result still covers a failure.
  clock.advance(20s);
  Reply reply = status();
  EXPECT_EQ(deviceID(reply), "MK5-0043");
  EXPECT_EQ(json::defaultText(reply.body.find("connected")), "true");
  EXPECT_EQ(reply.body.find("detail")->asString(),
            "Временная ошибка RAPI; показано последнее успешное обнаружение: "
            "CeRapiInitEx failed: HRESULT 0x80004005");
  // 40 s after it the failure shows as it is.
  clock.advance(20s);
  reply = status();
  EXPECT_EQ(json::defaultText(reply.body.find("connected")), "false");
  EXPECT_TRUE(reply.body.find("device")->isNull());
  EXPECT_EQ(reply.body.find("detail")->asString(), "CeRapiInitEx failed: HRESULT 0x80004005");
}

// The first two helpers exit with 0, so the error must come from reading the output: once it is no
// JSON at all, once \"connected\" is a string where a boolean belongs. The third prints nothing,
// which leaves its exit status as the message.
TEST_F(WinceRoutesTest, HelperOutputOutOfFormIsAClearError) {
  struct Case {
    std::string name;
    std::string body;
    std::string errorPrefix;
  };
  const Case cases[] = {
      {"not json", "echo 'RAPI ready'", "helper вернул некорректный JSON: "},
      {"json of the wrong shape", "echo '{\"connected\":\"yes\"}'",
       "helper вернул некорректный JSON: "},
      // A failure without output shows the failure itself.
      {"silent failure", "exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives each script its own file name, and a new inspector per case means
    // that no earlier result can be served from a cache.
    WinceInspector inspector(script("helper-" + std::to_string(&c - cases), c.body), clock);
    const Inspection inspection = inspector.inspect(false);
    ASSERT_TRUE(inspection.error);
    EXPECT_FALSE(inspection.result);
    EXPECT_TRUE(inspection.error->message.starts_with(c.errorPrefix)) << inspection.error->message;
  }
}

TEST_F(WinceRoutesTest, HangingHelperIsEndedAtItsTimeLimit) {
  const fs::path begun = dir.path() / "begun";
  // The marker is touched after the echo, so its existence proves that the output was already
  // written. With exec the sleep takes over the shell's process, and ending the helper ends the
  // sleep too instead of leaving a child behind.
  WinceInspector inspector(
      script("hanging-helper", "echo started; touch '" + begun.string() + "'; exec sleep 600"),
      clock);
  // The inspection blocks until its limit, so it runs beside the test, which moves the clock. The
  // thread joins at the end of the scope, and its checks are complete before the inspector it uses
  // is destroyed.
  std::jthread poll([&] {
    const Inspection inspection = inspector.inspect(false);
    ASSERT_TRUE(inspection.error);
    EXPECT_EQ(inspection.error->message, platform::kCommandTimedOut);
    EXPECT_EQ(inspection.text, "started");
  });
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(begun); }));
  // The clock may move only once the inspection is waiting on it. An earlier advance would be over
  // before the limit started to count, and the wait would then never be reached by the steps
  // below.
  ASSERT_TRUE(clock.waitForSleepers(1, 30s));
  clock.advance(kInspectTimeout - 1ms);
  ASSERT_TRUE(clock.waitForSleepers(1, 30s));  // still waiting just before the limit
  clock.advance(1ms);
}

TEST_F(WinceRoutesTest, RenameSavesCentrallyThenWritesTheTerminal) {
  // Both values differ from the defaults, 5807 and voice on, so the settings file shows whether
  // the store's configuration was used.
  store = DeviceConfig{.vncPassword = "2468", .mk500VoiceEnabled = false};
  const Reply reply = rename("  Касса 2 ");
  ASSERT_EQ(reply.status, 200) << json::write(reply.body);
  EXPECT_EQ(reply.body,
            json::Value::object({{"ok", true},
                                 {"name", "Касса 2"},
                                 {"message", "Название MK500 сохранено и синхронизировано"}}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].find("device_id")->asString(), "MK5-0042");
    // The trimmed name went to the central service, the same one that the reply and the terminal
    // show.
    EXPECT_EQ(renames[0].find("name")->asString(), "Касса 2");
    // The stamp can be compared for equality because the manual clock has not moved since the
    // rename.
    EXPECT_EQ(renames[0].find("updated_at_ms")->toInt64(),
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
                  .count());
  }
  const std::string ini = terminal.get(kIni).value_or("");
  EXPECT_NE(ini.find("DEVICE_NAME=Касса 2\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("PIN=2468\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("VOICE=0\r\n"), std::string::npos) << ini;
  // The marker file is written along with the settings; without it this check would miss a rename
  // that changes the file but asks for no restart.
  EXPECT_TRUE(terminal.exists(kRestartMarker));
  // The rename emptied the cache: the next poll reads the terminal again.
  const Reply after = status();
  EXPECT_EQ(after.body.find("device")->find("device_name")->asString(), "Касса 2");
  // The PIN is in neither the reply nor the event log.
  EXPECT_EQ(events.tail(1 << 20).find("2468"), std::string::npos);
}

TEST_F(WinceRoutesTest, RenameWithoutStoreConfigurationWritesTheDefaultPinAndVoice) {
  // The store configuration is empty here and its callback fails, yet the rename succeeds: PIN
  // 5807 comes from the context's default password, and voice is on.
  ASSERT_EQ(rename("Касса 3").status, 200);
  const std::string ini = terminal.get(kIni).value_or("");
  EXPECT_NE(ini.find("PIN=5807\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("VOICE=1\r\n"), std::string::npos) << ini;
}

TEST_F(WinceRoutesTest, RenameRefusals) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::function<void()> arrange;
    int status;
    std::string error;
    // Shows how far the request got: 0 means that it was refused before the central service was
    // asked, 1 that the service was called, whether it then agreed or not.
    size_t centralCalls;
  };
  const Case cases[] = {
      {"wrong method", "GET", "", nullptr, 405, "method not allowed", 0},
      {"not json", "POST", "{name", nullptr, 400, "bad json", 0},
      {"blank name", "POST", R"({"name":"   "})", nullptr, 400, "Укажите название MK500", 0},
      {"no terminal", "POST", R"({"name":"A"})",
       [this] { terminal.setScript("init fail hresult=0x80004005"); }, 400,
       "MK500 не обнаружен через RAPI", 0},
      {"terminal without id", "POST", R"({"name":"A"})",
       [this] { terminal.put(kIni, "DEVICE_NAME=A\r\n"); }, 400, "MK500 не обнаружен через RAPI",
       0},
      {"central refuses", "POST", R"({"name":"A"})", [this] { centralRefuses = true; }, 400,
       "device_not_found", 1},
      // The name is saved centrally, but the terminal lost its settings file meanwhile.
      {"terminal not written", "POST", R"({"name":"A"})",
       [this] {
         // Fails the opening of the .slnew file beside the settings file, not of the settings file
         // itself. The terminal can still be inspected, so the rename passes the central service
         // and breaks at the write.
         terminal.setScript(
             "fail op=open path=\\Application\\MK500Scanlume\\Mk500Scanlume.ini.slnew");
       },
       500, "Название сохранено на Server, но MK500 не синхронизирован: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working terminal and a willing central service, and its arrangement
    // comes after this reset; otherwise one case's failure would carry over into the next.
    terminal.setScript("");
    terminal.put(kIni, "DEVICE_ID=MK5-0042\r\n");
    centralRefuses = false;
    {
      std::lock_guard lock(mu);
      renames.clear();
    }
    if (c.arrange) c.arrange();
    const Reply reply = call(c.method, "/api/wince/name", c.body);
    EXPECT_EQ(reply.status, c.status);
    // Compares the beginning only, since the last case's message goes on with the cause reported
    // for the terminal.
    EXPECT_TRUE(reply.body.find("error")->asString().starts_with(c.error))
        << json::write(reply.body);
    std::lock_guard lock(mu);
    EXPECT_EQ(renames.size(), c.centralCalls);
  }
}

TEST_F(WinceRoutesTest, OpenCeRHostTakesTheCoreTokenAndNeedsTheProgram) {
  // No CeRHost in the cache yet.
  Reply reply = call("POST", "/api/wince/open-cerhost", "", kCoreTokenHeader, core.token());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.find("error")->asString(), "Сначала актуализируйте CeRHost с сервера");
  EXPECT_EQ(call("GET", "/api/wince/open-cerhost").status, 405);
  EXPECT_EQ(
      call("POST", "/api/wince/open-cerhost", "", kCoreTokenHeader, std::string(64, 'f')).status,
      401);
}

TEST_F(WinceRoutesTest, InstallWMDCRunsTheVerifiedPackagesElevatedAndReadsTheResultFile) {
  // The package's content tells the fake tools how it should end when run. Here the helper gives 0
  // and the driver 3010, which the installation counts as success with a restart due.
  publish("wmdc_x64", "1.0.0.0", "#fake exit=0\n");
  publish("wmdc_drv_amd64", "6.1", "#fake exit=3010\n");
  publish("wmdc_drv_x86", "6.1", "#fake exit=0\n");
  const fs::path result = dir.path() / "packages" / "wmdc-install-result.txt";
  // Its driver value is 0 where this run gives 3010, so the comparison below shows that the file
  // was written anew and not read from before.
  std::ofstream(result) << "driver=0;helper=0;reboot=1\r\n";  // an earlier run's

  const Reply reply = call("POST", "/api/wince/install-wmdc");
  ASSERT_EQ(reply.status, 200) << json::write(reply.body);
  EXPECT_EQ(json::defaultText(reply.body.find("reboot_required")), "true");
  // The fake packages install nothing, so WMDC is still not found afterwards. That alone does not
  // make the installation fail; the result file decides.
  EXPECT_EQ(json::defaultText(reply.body.find("wmdc_detected")), "false");
  EXPECT_EQ(reply.body.find("message")->asString(),
            "Полный комплект WMDC 6.1 установлен и проверен. Перезагрузите Windows для применения "
            "драйверов и служб.");
  EXPECT_EQ(files::readFile(result).value_or(""), "driver=3010;helper=0;reboot=1\r\n");
  // What PowerShell decoded out of the launcher: the x64 driver and the helper, run in the
  // package folder.
  const auto seen =
      json::parse(files::readFile(dir.path() / "packages" / "wmdc-install-seen.json").value_or(""));
  ASSERT_TRUE(seen);
  // The x86 driver was published as well, but the amd64 one is the one run.
  EXPECT_EQ(seen->find("driver")->asString(), componentPath("wmdc_drv_amd64").string());
  EXPECT_EQ(seen->find("helper")->asString(), componentPath("wmdc_x64").string());
  EXPECT_EQ(seen->find("folder")->asString(), (dir.path() / "packages").string());
  const auto calls = tools.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(
      calls[0].starts_with("powershell.exe\t-NoProfile\t-ExecutionPolicy\tBypass\t-Command\t"
                           "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs"))
      << calls[0];
  EXPECT_NE(events.tail(1 << 20).find(
                "WMDC full package installed: driver=" + componentPath("wmdc_drv_amd64").string() +
                " helper=" + componentPath("wmdc_x64").string() + " detected=false path="),
            std::string::npos);
}

// The first installation may wait on its elevation prompt for as long as nobody answers it: a
// second is refused at once instead of held for as long.
TEST_F(WinceRoutesTest, ASecondWMDCInstallWhileOneRunsIsRefusedAtOnce) {
  const fs::path release = dir.path() / "release";
  // The wait line holds the fake helper package until the release file exists, which keeps the
  // first installation running for as long as the test needs.
  publish("wmdc_x64", "1.0.0.0", "#fake exit=0\n#fake wait=" + release.string() + "\n");
  publish("wmdc_drv_amd64", "6.1", "#fake exit=0\n");
  publish("wmdc_drv_x86", "6.1", "#fake exit=0\n");
  // The call returns when the installation ends, so it needs a thread of its own while the second
  // request is made.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/api/wince/install-wmdc"); });
  // The file appears once PowerShell has taken up the launcher. Sending the second request before
  // that could let it arrive first and turn the roles around.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return fs::exists(dir.path() / "packages" / "wmdc-install-seen.json"); }));
  const Reply second = call("POST", "/api/wince/install-wmdc");
  // Lets the first installation finish before the checks, so that waiting for its reply below can
  // end.
  std::ofstream(release) << "";
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::write(second.body), R"({"ok":false,"error":"установка WMDC уже выполняется"})");
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(WinceRoutesTest, InstallWMDCFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string error;
    // Separates refusals that come before PowerShell is started from failures of an installation
    // that ran.
    bool powershellRan;
  };
  const Case cases[] = {
      {"x86 driver not in the cache, though it is never run",
       [this] { fs::remove(componentPath("wmdc_drv_x86")); }, 409,
       "компонент label of wmdc_drv_x86 отсутствует локально: " +
           componentPath("wmdc_drv_x86").string(),
       false},
      {"a cached file that no server catalog verified",
       [this] {
         std::lock_guard lock(mu);
         catalog.catalog_source = "local";
       },
       409, "компонент label of wmdc_x64 не загружен или не прошёл SHA-256/размер", false},
      {"the driver package fails", [this] { publish("wmdc_drv_amd64", "6.1", "#fake exit=5\n"); },
       500, "Установка WMDC не завершена: WMDC driver exit code 5 exit status 1", true},
      {"the helper package fails", [this] { publish("wmdc_x64", "1.0.0.0", "#fake exit=2\n"); },
       500, "Установка WMDC не завершена: WMDC Helper exit code 2 exit status 1", true},
      // PowerShell ended well, but nothing proves the installation ran (a refused prompt).
      {"no result file",
       [this] { publish("wmdc_x64", "1.0.0.0", "#fake exit=0\n#fake result=none\n"); }, 500,
       "WMDC не подтвердил завершение установки. Успех не зафиксирован; повторите запуск от "
       "имени администратора.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // One case changes the catalog's source, so the catalog is rebuilt before each case and
      // filled again by the publishing below.
      catalog = ComponentCatalog{.catalog_source = "server"};
    }
    publish("wmdc_x64", "1.0.0.0", "#fake exit=0\n");
    publish("wmdc_drv_amd64", "6.1", "#fake exit=0\n");
    publish("wmdc_drv_x86", "6.1", "#fake exit=0\n");
    // A successful result from an earlier run lies ready in each case. In the last one no new
    // result is written, and this file would pass for a success if it were left in place.
    std::ofstream(dir.path() / "packages" / "wmdc-install-result.txt")
        << "driver=0;helper=0;reboot=1\r\n";
    // The fake tools keep their calls across the cases, so the check compares counts before and
    // after instead of looking for an empty list.
    const size_t callsBefore = tools.calls().size();
    c.arrange();
    const Reply reply = call("POST", "/api/wince/install-wmdc");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find("error")->asString(), c.error);
    EXPECT_EQ(tools.calls().size() > callsBefore, c.powershellRan);
  }
  EXPECT_EQ(call("GET", "/api/wince/install-wmdc").status, 405);
}

// The terminal's three programs published at the versions the deployment needs.
class WinceDeployTest : public WinceRoutesTest {
 protected:
  void SetUp() override {
    WinceRoutesTest::SetUp();
    publishAll();
  }
  // Also restores the defaults between the cases of a table. The display program is published last
  // on purpose: it ends up at the back of the catalog, where one case marks it as not verified.
  void publishAll() {
    publish("mk500_app", "31.8", "MK500 Scanlume 31.8");
    publish("mk500_updater", "31.10", "agent version=31.10\n");
    publish("cerdisp_wince", "2.0", "CERDISP2");
    // The blanks around the store's name are trimmed in the job's log, while the code must reach
    // the terminal with its leading zeros, as DEVICE_CODE=0012.
    store = DeviceConfig{.storeID = 7,
                         .storeName = " Магазин у дома ",
                         .storeCode = "0012",
                         .vncPassword = "2468",
                         .mk500VoiceEnabled = false};
  }
};

TEST_F(WinceDeployTest, DeploysRegistersAndReportsTheTerminal) {
  // A blank name falls back to \"MK500\", and the server address in the body has no effect: the
  // terminal's SERVER line gets the connector's address.
  const std::string id = deploy(R"({"device_name":"   ","server_url":"http://elsewhere"})");
  ASSERT_TRUE(id.starts_with("wince-11469-")) << id;
  const json::Value view = finishedJob(id);
  const std::string log = logText(view);
  ASSERT_TRUE(view.find("OK")->asBool()) << json::write(view);
  const std::string expectedLines[] = {
      "Запуск подготовки Zebra MK500 через WMDC/RAPI",
      "\"device_id\":\"MK5-0042\"",
      "DEVICE_ID: MK5-0042",
      "Локальная авторизация MK500 подтверждена Connector",
      "Магазин Manager подтверждён Server: Магазин у дома (ID 7)",
      "Локальный WinCE-шлюз: http://192.168.1.20:8096 -> " + central.url(),
      "backup: " + (dir.path() / "mk500-backups").string(),
      "copy: Mk500Scanlume.exe 31.8",
      "verify: Agent 31.10 is the running process",
      "device_id: MK5-0042",
  };
  // Each search starts where the last match ended, so the lines must appear in this order, with
  // others allowed between them. A line that is present but too early counts as missing.
  size_t at = 0;
  for (const std::string& line : expectedLines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
  // The PIN reached the terminal but no log.
  EXPECT_EQ(log.find("2468"), std::string::npos);
  EXPECT_EQ(events.tail(1 << 20).find("2468"), std::string::npos);
  const std::string ini = terminal.get(kIni).value_or("");
  for (std::string_view line : {"SERVER=http://192.168.1.20:8096\r\n", "DEVICE_CODE=0012\r\n",
                                "DEVICE_NAME=MK500\r\n", "PIN=2468\r\n", "VOICE=0\r\n"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << " in " << ini;
  }
  EXPECT_EQ(terminal.get("\\Application\\MK500Scanlume\\Mk500Scanlume.exe"), "MK500 Scanlume 31.8");

  std::lock_guard lock(mu);
  ASSERT_EQ(activations.size(), 1u);
  // The connector and the central service get different records: here the type is \"mk500\" with
  // version 31.5, while the report below says \"wince\" and carries the versions of the published
  // packages, 31.8 and 31.10.
  EXPECT_EQ(activations[0], json::Value::object({{"device_id", "MK5-0042"},
                                                 {"name", "MK500"},
                                                 {"app_version", "31.5"},
                                                 {"hardware_id", "MK5-0042"},
                                                 {"device_type", "mk500"},
                                                 {"ip", ""}}));
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0], json::Value::object({{"device_id", "MK5-0042"},
                                              {"name", "MK500"},
                                              {"device_type", "wince"},
                                              {"app_version", "31.8"},
                                              {"updater_version", "31.10"},
                                              {"hardware_id", "MK5-0042"}}));
}

TEST_F(WinceDeployTest, StopsBeforeTheTerminalIsWrittenWhenSomethingIsMissing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    // Tells on which side of the activation the deployment stopped. Package, terminal and address
    // checks come before it and leave 0; the connector's own answer and the store's configuration
    // come after the request and leave 1.
    size_t activations;
  };
  // The version cases need a comparison part by part: 31.9 is below 31.10 because 9 is below 10,
  // though as text or as a decimal it would be the larger. Likewise 31.7.9 is below 31.8, since
  // the second part decides.
  const Case cases[] = {
      {"updater below 31.10", [this] { publish("mk500_updater", "31.9", "agent"); },
       "для Windows CE 5.0 требуется MK500 Updater/Agent 31.10 или новее; на сервере 31.9", 0},
      {"application below 31.8", [this] { publish("mk500_app", "31.7.9", "app"); },
       "для централизованных настроек и блокировки локального редактирования требуется MK500 "
       "Scanlume 31.8 или новее; на сервере 31.7.9",
       0},
      {"display program not verified",
       [this] {
         // The last entry is the display program, because publishing moves an entry to the back
         // and the helper above publishes that one last.
         std::lock_guard lock(mu);
         catalog.components.back().local_ok = false;
       },
       "компонент cerdisp_wince не удалось актуализировать автоматически; проверьте его наличие "
       "в Admin и повторите подготовку",
       0},
      {"terminal without DEVICE_ID", [this] { terminal.put(kIni, "DEVICE_NAME=A\r\n"); },
       "на MK500 отсутствует постоянный DEVICE_ID", 0},
      {"no terminal", [this] { terminal.setScript("init fail hresult=0x80004005"); },
       "MK500 не обнаружен через RAPI: exit status 1", 0},
      {"the connector confirms nothing",
       [this] { activationAnswer = Reply{200, json::Value::object({{"ok", true}})}; },
       "локальный Connector не подтвердил MK500", 1},
      {"the connector gives a null record and a blank token",
       [this] {
         activationAnswer = Reply{
             200, json::Value::object({{"ok", true}, {"device", nullptr}, {"device_token", " "}})};
       },
       "локальный Connector не подтвердил MK500", 1},
      {"the connector refuses the terminal",
       [this] {
         activationAnswer =
             Reply{409, json::Value::object({{"detail", "device_limit_reached"}})};
       },
       "local connector HTTP 409: {\"detail\":\"device_limit_reached\"}", 1},
      {"the connector knows no LAN address",
       [this] { setDeviceServerURL("http://127.0.0.1:8096"); },
       "Manager не определил доступный LAN IPv4 Connector; текущий адрес: http://127.0.0.1:8096",
       0},
      {"the store has no code", [this] { store->storeCode = " "; },
       "Server не вернул DEVICE_CODE текущего магазина; подготовка остановлена, чтобы не "
       "привязать MK500 к другому магазину",
       1},
      {"no store configuration", [this] { store.reset(); },
       "не удалось получить централизованные настройки магазина: device-config: HTTP 503", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publishAll();
    // The clock moves by just 1 ms between cases, so a terminal found in the previous case would
    // still be fresh, and the cases with no terminal or no DEVICE_ID would not see their own
    // arrangement.
    wince.inspector().forget();
    clock.advance(1ms);  // a job id of its own
    setDeviceServerURL("http://192.168.1.20:8096");
    terminal.setScript("");
    terminal.put(kIni, "DEVICE_ID=MK5-0042\r\n");
    {
      std::lock_guard lock(mu);
      activations.clear();
      activationAnswer.reset();
    }
    c.arrange();
    // Read after the arrangement, since a case may rewrite the file itself; the later comparison
    // then covers what the deployment did.
    const std::string before = terminal.get(kIni).value_or("");
    const json::Value view = finishedJob(deploy());
    EXPECT_FALSE(view.find("OK")->asBool());
    EXPECT_EQ(view.find("Error")->asString(), c.error);
    EXPECT_EQ(terminal.get(kIni).value_or(""), before);
    std::lock_guard lock(mu);
    EXPECT_EQ(activations.size(), c.activations);
    // This list is not cleared between the cases, so a report sent by an earlier one would show
    // here too.
    EXPECT_TRUE(prepared.empty());
  }
}

// A helper that ends well but finds no terminal: the failure names its status and what it
// said last, never an empty cause.
TEST_F(WinceDeployTest, AHelperThatFindsNoTerminalIsQuotedInTheFailure) {
  WinceContext context = wince.context();
  context.helper = script("no-terminal", "echo '{\"ok\":true,\"connected\":false}'");
  WinceTools scripted(context);
  const std::shared_ptr<Job> job = jobs.add("wince-no-terminal", "start");
  // Runs on the test's own thread, so the job is over when the call returns and its view can be
  // read without polling.
  runWinCEDeploy(scripted, *job, {});
  const json::Value view = jobs.view(*job);
  // The helper exits with 0 here, so the status alone would say nothing about the cause; its last
  // output line is added to the message.
  EXPECT_EQ(view.find("Error")->asString(),
            "MK500 не обнаружен через RAPI: exit status 0: {\"ok\":true,\"connected\":false}");
  std::lock_guard lock(mu);
  EXPECT_TRUE(activations.empty());
}

TEST_F(WinceDeployTest, AHelperFailureKeepsItsLinesAndRollsBack) {
  // The copy fails at the display program, partway through the deployment, so there is something
  // to roll back.
  terminal.setScript("fail op=open path=\\Application\\MK500Scanlume\\CERDISP2.exe.slnew");
  const json::Value view = finishedJob(deploy());
  EXPECT_FALSE(view.find("OK")->asBool());
  EXPECT_EQ(view.find("Error")->asString(), "MK500: exit status 1");
  const std::string log = logText(view);
  EXPECT_NE(log.find("copy: CERDISP2.exe"), std::string::npos) << log;
  EXPECT_NE(log.find("rollback: restoring MK500 files"), std::string::npos) << log;
  // The fixture put no program on the terminal beforehand, so restoring the earlier state means
  // that none is there afterwards.
  EXPECT_FALSE(terminal.exists("\\Application\\MK500Scanlume\\Mk500Scanlume.exe"));
  std::lock_guard lock(mu);
  EXPECT_TRUE(prepared.empty());
}

// The owner's end stops a deployment whose helper runs: the helper is ended and the job ends as
// stopped, not as failed.
TEST_F(WinceDeployTest, TheOwnersEndStopsARunningDeployment) {
  const fs::path marker = dir.path() / "deploying";
  // The real helper by a name in the test's folder: the build's own may hold any letter.
  const fs::path helper = dir.path() / "helper";
  fs::create_symlink(SCANLUME_WINCE_HELPER_BIN, helper);
  WinceContext context = wince.context();
  // Only the deploy command hangs; other commands go on to the real helper with their arguments,
  // so the terminal is inspected as usual before the deployment begins. The marker is touched just
  // before the sleep, which exec puts in the shell's own process.
  context.helper = script("holding", "if [ \"$1\" = deploy ]; then touch '" + marker.string() +
                                         "'; exec sleep 600; fi\nexec '" + helper.string() +
                                         "' \"$@\"");
  WinceTools scripted(context);
  const std::shared_ptr<Job> job = jobs.add("wince-held", "start");
  // Runs as one of the registry's tasks to receive its stop token. The lambda holds the tools and
  // the job by reference, so the task has to be joined before this test's scope ends.
  ASSERT_TRUE(jobs.tasks().run(
      [&](std::stop_token stop) { runWinCEDeploy(scripted, *job, {}, std::move(stop)); }));
  // Without this wait the stop could come before the helper's deploy command runs, and the test
  // would no longer cover ending a running helper.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(marker); }));
  // Returns after the task has ended, so the view read next is final.
  jobs.tasks().stopAndJoin();
  const json::Value view = jobs.view(*job);
  EXPECT_TRUE(view.find("Done")->asBool()) << json::write(view);
  EXPECT_EQ(view.find("Error")->asString(), kJobStopped);
  const std::string log = events.tail(1 << 20);
  EXPECT_EQ(log.find("job wince-held failed"), std::string::npos) << log;
  EXPECT_NE(log.find("job wince-held stopped"), std::string::npos) << log;
  std::lock_guard lock(mu);
  EXPECT_TRUE(prepared.empty());
}

TEST_F(WinceDeployTest, ABodyThatDoesNotDecodeStartsNoJob) {
  EXPECT_EQ(call("POST", "/api/wince/deploy", "{oops").body.find("error")->asString(), "bad json");
  // Valid JSON with a number where the name should be a string is refused as well, not turned into
  // text or replaced by the default name.
  EXPECT_EQ(call("POST", "/api/wince/deploy", R"({"device_name":5})").status, 400);
  EXPECT_EQ(call("GET", "/api/wince/deploy").status, 405);
}

}  // namespace
}  // namespace scanlume::manager
