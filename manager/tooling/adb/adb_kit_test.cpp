/*
 * Exercises the kit against a fake adb program that is really started, while time is simulated.
 * Most cases use the fixture's clock, whose pauses pass at once and are recorded, so retry
 * schedules can be compared exactly; the deadline and stop cases use a manual clock and a second
 * thread. Scenarios are queued on the fake before the call under test, each with a count of
 * matching commands it affects, and afterwards the recorded calls show how often adb was run and
 * with what.
 */
#include "manager/tooling/adb/adb_kit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stop_token>

#include "internal/clock/manual_clock.h"
#include "manager/tooling/adb/adb_test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;
using testing::AdbKitTest;

TEST_F(AdbKitTest, AHangingCommandIsKilledAtItsDeadlineWithItsPartialOutput) {
  adb.addDevice("R1");
  // The fields are the number of commands affected, the word that picks them, what the fake does,
  // and the text it prints.
  adb.addScenario("1\tinstall\thang\tPerforming Streamed Install\\n");
  // The deadline passes only once the command has written its text, however slow its start.
  clock::ManualClock deadlines;
  const AdbKit timed{.clock = deadlines, .jobs = jobs, .agentPackage = kit.agentPackage};
  // adbDevice blocks its caller until the clock reaches the deadline, so it needs a thread of its
  // own while this one moves the clock.
  auto running = std::async(std::launch::async, [&] {
    return adbDevice(timed, 300ms, adbPath(), "R1", {"install", "x.apk"});
  });
  ASSERT_TRUE(testsupport::eventually([&] { return adb.hanging(); }));
  // Advancing before the command's deadline is registered as a sleeper could leave it waiting for
  // a time that never comes.
  ASSERT_TRUE(deadlines.waitForSleepers(1));
  deadlines.advance(300ms);
  const CommandResult hung = running.get();
  EXPECT_EQ(hung.output, "Performing Streamed Install\n");
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(hung.error->message, "таймаут команды");
  EXPECT_EQ(hung.error->kind, ErrorKind::timeout);

  // The contrast to the timeout: adb ends by itself with a failure, so the output is whole and the
  // kind stays none.
  const CommandResult failed = runCommand(clock, 10s, adbPath(), {"-s", "GONE", "get-state"});
  EXPECT_EQ(failed.output, "error: device 'GONE' not found\n");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, ErrorKind::none);
}

// The kit's deadlines run on a clock that never moves: only the stop ends the held command and
// the wait for a device that is not there.
TEST_F(AdbKitTest, AStopEndsTheKitsCommandsAndWaitsAtOnce) {
  adb.addDevice("R1");
  adb.addScenario("1\tinstall\thold\tPerforming Streamed Install\\n");
  clock::ManualClock still;
  std::stop_source stop;
  const AdbKit stoppable{
      .clock = still, .jobs = jobs, .agentPackage = kit.agentPackage, .stop = stop.get_token()};
  // Two blocking calls share one stop token, a running command and a wait for a device that was
  // never added.
  auto held = std::async(std::launch::async, [&] {
    return adbDevice(stoppable, 300ms, adbPath(), "R1", {"install", "x.apk"});
  });
  auto waiting = std::async(std::launch::async, [&] {
    return waitForAdbDevice(stoppable, nullptr, adbPath(), "GONE", 60s);
  });
  ASSERT_TRUE(testsupport::eventually([&] { return adb.hanging(); }));
  // Both threads must be blocked on the clock before the stop is requested; otherwise the test
  // could pass without waking either of them.
  ASSERT_TRUE(still.waitForSleepers(2));
  stop.request_stop();
  const CommandResult killed = held.get();
  const Result<void> waited = waiting.get();
  // The fake is released only after both results are in, so the release cannot be what ended the
  // command.
  adb.release();
  EXPECT_EQ(killed.output, "Performing Streamed Install\n");
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->message, platform::kCommandStopped);
  ASSERT_FALSE(waited);
  // Aborted, not unavailable: a caller can tell a manager that is ending from a device that is
  // missing.
  EXPECT_EQ(waited.error().kind, ErrorKind::aborted);
}

TEST_F(AdbKitTest, OnlyADeviceInStateDeviceIsReady) {
  adb.addDevice("READY");
  adb.addDevice("LOCKED").setState("unauthorized");
  adb.addDevice("LOST").setState("offline");
  EXPECT_TRUE(waitForAdbDevice(kit, nullptr, adbPath(), "READY", 8s));
  // A ready device is accepted on the first query, so no pause is recorded.
  EXPECT_TRUE(clock.pauses().empty());

  // Each of these answers contains the word "device", so a check of the text alone would take them
  // for ready.
  const struct {
    std::string serial;
    std::string lastState;
  } missing[] = {
      {"LOCKED", "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set"},
      {"LOST", "error: device offline"},
      {"GONE", "error: device 'GONE' not found"},
  };
  for (const auto& device : missing) {
    auto job = jobs.add("job-" + device.serial, "start");
    const auto waited = waitForAdbDevice(kit, job.get(), adbPath(), device.serial, 5s);
    ASSERT_FALSE(waited) << device.serial;
    EXPECT_EQ(waited.error().message,
              "ADB-устройство " + device.serial + " не найдено (" + device.lastState + ")");
    EXPECT_EQ(waited.error().kind, ErrorKind::unavailable);
    const auto jobLines = lines(*job);
    // The first line is the "start" the job was created with, the second the device list written
    // when the wait gave up; the single queries leave no line.
    ASSERT_EQ(jobLines.size(), 2u);
    EXPECT_TRUE(jobLines[1].starts_with("ADB devices: List of devices attached\nLOCKED"))
        << jobLines[1];
  }
  // Every try comes 1.2 s after the last until the 5 s are spent: at 0, 1.2, 2.4, 3.6 and 4.8 s
  // of the test clock, however long each adb run took.
  EXPECT_EQ(clock.pauses(), std::vector<clock::Duration>(3 * 5, 1200ms));
  // One query for the ready device and five for each of the three missing ones, 16 in all.
  EXPECT_EQ(callsOf("get-state"), 1u + 3u * 5u);
}

TEST_F(AdbKitTest, APushThatFailsThreeTimesReturnsTheLastAttempt) {
  adb.addDevice("R1");
  // The failure text holds none of the words for a lost link, yet adbPush tries again: it repeats
  // after any failure.
  adb.addScenario("3\tpush\tfail\tadb: error: failed to copy");
  const CommandResult pushed = adbPush(kit, adbPath(), "R1", dir.path() / "a.apk", "/sdcard/a.apk");
  EXPECT_EQ(pushed.output, "adb: error: failed to copy");
  ASSERT_TRUE(pushed.error);
  EXPECT_EQ(pushed.error->message, "exit status 1");
  EXPECT_EQ(callsOf("push"), 3u);
  // The server is started between attempts only, hence two starts and two pauses for three pushes.
  EXPECT_EQ(callsOf("start-server"), 2u);
  EXPECT_EQ(clock.pauses(), (std::vector<clock::Duration>{2s, 2s}));
}

TEST_F(AdbKitTest, APushGoesThroughOnceTheLinkComesBack) {
  const fakeadb::Device device = adb.addDevice("R1");
  std::ofstream(dir.path() / "a.apk") << "apk";
  // Only the first push meets the lost link; the wait before the second attempt then finds the
  // device, and one server start is enough.
  adb.addScenario("1\tpush\toffline");
  const CommandResult pushed = adbPush(kit, adbPath(), "R1", dir.path() / "a.apk", "/sdcard/a.apk");
  EXPECT_FALSE(pushed.error) << pushed.output;
  EXPECT_TRUE(std::filesystem::exists(device.folder() / "files" / "sdcard" / "a.apk"));
  EXPECT_EQ(callsOf("start-server"), 1u);
}

// The table covers phrases in the output, in the error alone and in another letter case, and
// failures that must not count: an install refusal and a command timeout, which a retry would only
// repeat.
TEST(TransientAdbErrorTest, TheLinkWordsCountWithOrWithoutAFailure) {
  const struct {
    std::string output;
    std::optional<Error> error;
    bool transient;
  } cases[] = {
      {"error: device offline\n", Error("exit status 1"), true},
      {"adb: no devices/emulators found", Error("exit status 1"), true},
      {"", Error("* cannot connect to daemon at tcp:5037"), true},
      {"- waiting for device -", std::nullopt, true},
      {"Broadcast completed: result=0\nerror: Closed\n", std::nullopt, true},
      {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", Error("exit status 1"), false},
      {"Success", std::nullopt, false},
      {"", Error("таймаут команды"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTransientAdbError(c.output, c.error), c.transient) << c.output;
  }
}

TEST_F(AdbKitTest, ATransientLossIsRetriedOnceAfterTheDeviceIsBack) {
  addAgentDevice("R1", {{"agent_version", "3.2"}});
  const std::vector<std::string> broadcast = {"shell",
                                              "am",
                                              "broadcast",
                                              "-a",
                                              "com.test.agent.SYNC_NOW",
                                              "-n",
                                              "com.test.agent/.ControlReceiver"};
  // A broadcast that went through but whose output says "closed" counts as a loss as well.
  adb.addScenario("1\tSYNC_NOW\tprint\tBroadcast completed: result=0\\nerror: closed\\n");
  std::vector<std::string> notes;
  const CommandResult again =
      adbRetryOnce(kit, adbPath(), "R1", "настройка Agent", 20s, notes, broadcast);
  EXPECT_FALSE(again.error) << again.output;
  EXPECT_NE(again.output.find("Broadcast completed: result=-1"), std::string::npos);
  // A single note shows that the device answered within the first 6 s: awaitAdbReturn adds its own
  // notes only after that probe has failed.
  EXPECT_EQ(notes,
            std::vector<std::string>{"ADB временно потерял устройство на этапе «настройка Agent»; "
                                     "восстанавливаю соединение и повторяю команду один раз"});
  EXPECT_EQ(callsOf("kill-server"), 0u);

  // A failure of another kind is returned as it came, without a second run.
  adb.addScenario("1\tSYNC_NOW\tfail\tjava.lang.SecurityException");
  notes.clear();
  const CommandResult refused =
      adbRetryOnce(kit, adbPath(), "R1", "настройка Agent", 20s, notes, broadcast);
  EXPECT_EQ(refused.output, "java.lang.SecurityException");
  EXPECT_TRUE(refused.error);
  EXPECT_TRUE(notes.empty());
}

TEST_F(AdbKitTest, ALinkThatStaysLostEndsTheRetryWithTheFirstOutput) {
  const fakeadb::Device device = adb.addDevice("R1");
  // The state is set for good, not for a number of commands, so the probes and the wait after the
  // restart all fail.
  device.setState("offline");
  std::vector<std::string> notes;
  const CommandResult lost =
      adbRetryOnce(kit, adbPath(), "R1", "имя", 20s, notes, {"shell", "echo", "x"});
  // The output is the first run's, while the error below is the recovery's, with the stage put in
  // front of the wait's message.
  EXPECT_EQ(lost.output, "adb: device offline\n");
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->message,
            "устройство не вернулось в ADB на этапе имя: ADB-устройство R1 не найдено (error: "
            "device offline)");
  // The third note, about the restored link, must be absent because the device never came back.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1],
            "ADB временно пропал на этапе «имя»; Manager ожидает повторное "
            "подключение устройства");
  EXPECT_EQ(callsOf("kill-server"), 1u);
}

TEST_F(AdbKitTest, RestartAdbAndWaitRestartsNothingForADeviceThatAnswers) {
  adb.addDevice("R1");
  auto job = jobs.add("job-1", "start");
  EXPECT_TRUE(restartAdbAndWait(kit, job.get(), adbPath(), "R1", 120s));
  // Only the line the job began with: a quick success must not mention a restart.
  EXPECT_EQ(lines(*job), std::vector<std::string>{"start"});
  EXPECT_EQ(callsOf("kill-server"), 0u);
}

TEST_F(AdbKitTest, RestartAdbAndWaitRestartsTheServerForADeviceThatIsLost) {
  adb.addDevice("R1");
  // Lost for longer than the first 8 s of waiting, back after the restart.
  adb.addScenario("7\tget-state\toffline");
  auto job = jobs.add("job-1", "start");
  EXPECT_TRUE(restartAdbAndWait(kit, job.get(), adbPath(), "R1", 120s));
  EXPECT_EQ(
      lines(*job),
      (std::vector<std::string>{
          "start", "ADB временно пропал; перезапускаю локальный ADB-сервер и ожидаю устройство"}));
  EXPECT_EQ(callsOf("kill-server"), 1u);
  EXPECT_EQ(callsOf("start-server"), 1u);
}

TEST_F(AdbKitTest, LogcatErrorsAreTheDeviceLogsErrorLinesShortened) {
  const fakeadb::Device device = adb.addDevice("R1");
  // The line break and tab in the log are there to show that the result passes through
  // shortOutput, which makes one line of them.
  std::ofstream(device.folder() / "logcat")
      << "E AndroidRuntime: FATAL EXCEPTION: main\n\tat com.test.agent.Main\n";
  EXPECT_EQ(logcatErrors(kit, adbPath(), "R1"),
            "E AndroidRuntime: FATAL EXCEPTION: main at com.test.agent.Main");
  // The last call is compared word for word, since the filters and the line count are what limit
  // the log to recent errors.
  EXPECT_EQ(adb.calls().back(), (fakeadb::Words{"-s", "R1", "logcat", "-d", "-t", "180",
                                                "AndroidRuntime:E", "ActivityManager:E", "*:S"}));
}

TEST(ShortOutputTest, FoldsWhiteSpaceAndCutsAtACharacterBoundary) {
  const std::string exact(700, 'a');
  // 699 + 2 + 2 = 703 bytes: a cut at 700 would split the first "ж", so only the 699 letters
  // remain. With 698 letters in front, the first "ж" ends exactly at byte 700 and stays.
  const std::string cyrillic = std::string(699, 'a') + "жж";  // "ж" takes two bytes
  const struct {
    std::string text;
    std::string shortened;
  } cases[] = {
      {"  a \t b\r\n\nc  ", "a b c"},
      {"a\u00a0\u2003b", "a b"},
      {exact, exact},
      {exact + "b", exact + "…"},
      {" " + exact + " \n", exact},
      {cyrillic, std::string(699, 'a') + "…"},
      {std::string(698, 'a') + "жж", std::string(698, 'a') + "ж…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortOutput(c.text), c.shortened) << c.text.size();
  }
}

}  // namespace
}  // namespace scanlume::manager
