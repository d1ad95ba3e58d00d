/*
 * Tests the search for adb, the running of its commands and the HTTP routes built on both, against
 * a fake adb and a PATH that holds one empty folder. A test sets up devices or program files,
 * saves adb_path with configureADB where it wants a configured adb, and starts the core. It then
 * calls the functions directly or the routes through get and post. Some tests save the
 * configuration after the start, which works because it is loaded again for each request.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/android/android_test_support.h"
#include "internal/clock/manual_clock.h"
#include "testing/fakeadb/device_shell.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AndroidTest;
using testing::bodyOf;

// findADB looks at files without running them, so a tiny script stands in for adb. The owner's
// right to execute matters for the search along PATH.
void makeProgram(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho adb\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The programs appear from the least preferred place to the most preferred, so each new one must
// win over all those already there.
TEST_F(AndroidTest, FindADBTakesTheFirstProgramThatExists) {
  const fs::path programFolder = path("program");
  startCore({.android = {.programFolder = programFolder}});
  const fs::path onPath = path("empty-path") / "adb";
  const fs::path dataTools = path("tools/platform-tools/adb.exe");
  const fs::path bundled = programFolder / "platform-tools" / "adb.exe";
  const fs::path bundledTools = programFolder / "tools" / "platform-tools" / "adb.exe";
  const fs::path configured = path("configured/adb.exe");

  EXPECT_EQ(findADB(core().androidContext(), ""), fs::path());
  makeProgram(onPath);
  EXPECT_EQ(findADB(core().androidContext(), ""), onPath);
  makeProgram(dataTools);
  EXPECT_EQ(findADB(core().androidContext(), ""), dataTools);
  makeProgram(bundled);
  EXPECT_EQ(findADB(core().androidContext(), ""), bundled);
  makeProgram(bundledTools);
  EXPECT_EQ(findADB(core().androidContext(), ""), bundledTools);
  // A configured folder or missing file passes to the next candidate.
  EXPECT_EQ(findADB(core().androidContext(), path("configured").string()), bundledTools);
  EXPECT_EQ(findADB(core().androidContext(), configured.string()), bundledTools);
  makeProgram(configured);
  EXPECT_EQ(findADB(core().androidContext(), configured.string()), configured);
}

TEST_F(AndroidTest, DetectSavesTheFoundPath) {
  const fs::path programFolder = path("program");
  startCore({.android = {.programFolder = programFolder}});
  // A GET is refused for its method before any search is made.
  EXPECT_EQ(get("/api/adb/detect").status, 405);

  const auto missing = post("/api/adb/detect", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*bodyOf(missing).find("error"),
            json::Value("adb.exe не найден; установите Android Platform Tools или положите "
                        "platform-tools рядом с Manager"));

  // Only this program is added between the 404 and the 200, so it alone accounts for the change.
  const fs::path bundled = programFolder / "platform-tools" / "adb.exe";
  makeProgram(bundled);
  const auto found = post("/api/adb/detect", "");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body,
            "{\"ok\":true,\"path\":" + json::write(json::Value(bundled.string())) + "}\n");
  // Read back from the configuration store, not from the reply, to show that the path was really
  // saved.
  EXPECT_EQ(savedADBPath(), bundled.string());
}

TEST_F(AndroidTest, DevicesListsAttachedDevicesReadyForCommands) {
  adb().addDevice("R1", "CC600_kiosk");
  // adb lists this device as well, but in a state other than "device", so it must stay out of the
  // reply.
  adb().addDevice("R2").setState("unauthorized");
  configureADB();
  startCore();
  const auto response = get("/api/devices");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(
      response.body,
      R"({"devices":[{"device":"CC600 kiosk dev","model":"CC600 kiosk","product":"CC600 kiosk ru",)"
      R"("serial":"R1","state":"device","transport_id":"1","usb":"1-1"}],"ok":true})"
      "\n");

  // Without its folder R1 is no longer attached. R2 still is, yet the list is empty, and an empty
  // list is a success.
  fs::remove_all(adb().device("R1").folder());
  EXPECT_EQ(get("/api/devices").body, "{\"devices\":[],\"ok\":true}\n");
}

TEST_F(AndroidTest, DevicesWithoutADBFailWithTheReason) {
  // With no adb_path saved, findADB comes back empty and runADB gives its fixed error without
  // starting a program.
  startCore();
  const auto response = get("/api/devices");
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(*bodyOf(response).find("error"), json::Value("ADB не настроен"));
}

TEST_F(AndroidTest, DeviceStatusGivesTheTerminalsNameWhateverHappens) {
  const fakeadb::Device device = adb().addDevice("R1");
  configureADB();
  startCore();
  const auto name = [&](std::string serial) {
    const auto response = get("/api/device/status?serial=" + serial);
    EXPECT_EQ(response.status, 200);
    return json::write(*bodyOf(response).find("device"));
  };
  // A setting that was never made is printed as "null", and the route passes that text on.
  EXPECT_EQ(name("R1"), R"({"name":"null","serial":"R1"})");
  device.putSetting("secure", "scanlume_device_name", "Касса 2");
  EXPECT_EQ(name("R1"), R"({"name":"Касса 2","serial":"R1"})");
  // The running core sees the new path at the next request. Its file does not exist and no other
  // candidate does, so the name becomes empty.
  configureADB(path("nowhere/adb.exe").string());
  EXPECT_EQ(name("R1"), R"({"name":"","serial":"R1"})");
}

TEST_F(AndroidTest, DiagnosticsShowEveryCommandWithItsOutcome) {
  adb().addDevice("R1");
  startCore({.android = {.agentPackage = "com.test.agent", .clientPackage = "com.test.client"}});
  // No adb is configured yet, so the error text follows each command directly, with no output
  // before it.
  const auto missing = bodyOf(get("/api/diagnostics?serial=R1"));
  EXPECT_EQ(
      missing.find("text")->asString(),
      "$ adb get-state\nADB не настроен\n\n$ adb shell getprop ro.product.model\nADB не настроен"
      "\n\n$ adb shell dumpsys device_policy\nADB не настроен\n\n$ adb shell dumpsys package "
      "com.test.agent\nADB не настроен\n\n$ adb shell dumpsys package com.test.client\nADB не "
      "настроен");

  configureADB();
  const std::string text = bodyOf(get("/api/diagnostics?serial=R1")).find("text")->asString();
  // The output keeps its own line feed, which puts "<nil>" on a line by itself; an empty line then
  // parts the commands.
  EXPECT_TRUE(
      text.starts_with("$ adb get-state\ndevice\n<nil>\n\n$ adb shell getprop "
                       "ro.product.model\nCC600\n<nil>\n\n"))
      << text;
  // R9 was never added. The complaint appears first as raw output, then trimmed behind the exit
  // status.
  const auto gone = bodyOf(get("/api/diagnostics?serial=R9")).find("text")->asString();
  EXPECT_TRUE(
      gone.starts_with("$ adb get-state\nerror: device 'R9' not found\nadb get-state: exit "
                       "status 1: error: device 'R9' not found\n\n"))
      << gone;
}

TEST_F(AndroidTest, RunADBQuotesShellArgumentsAndReportsFailures) {
  const fakeadb::Device device = adb().addDevice("R1");
  configureADB();
  startCore();
  const runtimecfg::RuntimeConfig config = configOrDefaults(core().androidContext());

  // Unquoted, the device's shell would end the command at ";" and run id for "$(id)". Each word
  // must arrive whole.
  const ADBRun hostile = runADB(core().androidContext(), "R1",
                                {"shell", "pm", "enable", "com.x;reboot", "$(id)", "it's"}, config);
  EXPECT_EQ(device.shellLog(),
            (std::vector<fakeadb::Words>{{"pm", "enable", "com.x;reboot", "$(id)", "it's"}}));
  ASSERT_TRUE(hostile.error);
  // The message shows the arguments as the caller gave them, without the quotes meant for the
  // device.
  EXPECT_TRUE(hostile.error->message.starts_with(
      "adb shell pm enable com.x;reboot $(id) it's: exit status 255: Exception occurred"))
      << hostile.error->message;

  // The scripted failure meets the first of the two equal calls below; the second one succeeds.
  adb().addScenario("1\tpm list\tfail\tError: boom\\n");
  const ADBRun failed =
      runADB(core().androidContext(), "R1", {"shell", "pm", "list", "packages"}, config);
  // The output keeps its line feed while the message has it trimmed away.
  EXPECT_EQ(failed.output, "Error: boom\n");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "adb shell pm list packages: exit status 1: Error: boom");
  const ADBRun again =
      runADB(core().androidContext(), "R1", {"shell", "pm", "list", "packages"}, config);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(adb().calls().back(), (fakeadb::Words{"-s", "R1", "shell", "pm", "list", "packages"}));
}

TEST_F(AndroidTest, AHangingADBIsKilledAtItsTimeOut) {
  adb().addDevice("R1");
  adb().addScenario("*\tget-state\thang");
  adb().addScenario("*\tversion\thang");
  configureADB();
  // Time moves only by hand here, so limits of 120 s and 10 s are tested without being waited out.
  clock::ManualClock clock;
  startCore({.clock = &clock});
  const runtimecfg::RuntimeConfig config = configOrDefaults(core().androidContext());

  // runADB blocks until the clock moves, so it needs a thread of its own while this one turns the
  // clock.
  auto command = std::async(std::launch::async, [&] {
    return runADB(core().androidContext(), "R1", {"get-state"}, config);
  });
  // Time may move only once the command waits on the clock; otherwise its limit would count from
  // the later moment.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(119s);
  // 119 s is one second short of the limit. The 100 ms are real time, in which a command ended too
  // early would show.
  EXPECT_EQ(command.wait_for(100ms), std::future_status::timeout);
  clock.advance(1s);
  const ADBRun run = command.get();
  ASSERT_TRUE(run.error);
  // The command printed nothing, so the message ends right after the last colon and blank.
  EXPECT_EQ(run.error->message, "adb get-state: таймаут команды: ");

  auto works = std::async(std::launch::async,
                          [&] { return adbWorks(core().androidContext(), config.adb_path); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // "version" has the short limit, so 10 s are enough here, and a time out counts as not working.
  clock.advance(10s);
  EXPECT_FALSE(works.get());
}

}  // namespace
}  // namespace scanlume::managercore
