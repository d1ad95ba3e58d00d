/*
 * Checks the quoting at three depths: shellWord's text split again by a fake device shell,
 * commandLine's lists compared word for word, and run driven through a fake adb program whose
 * device logs what its shell received.
 */
#include "internal/adb/adb.h"

#include <gtest/gtest.h>

#include "testing/fakeadb/device_folder.h"
#include "testing/fakeadb/device_shell.h"
#include "testing/support/temp_dir.h"

namespace scanlume::adb {
namespace {

using namespace std::chrono_literals;

TEST(ShellWordTest, TheDeviceShellReadsBackEveryArgumentAsOneWord) {
  const std::vector<std::string> arguments = {
      "com.android.settings",
      "pkg/.Cls",
      "user@host:1%2,x=y+z",
      "",
      "a b",
      "com.x;reboot",
      "it's",
      "$(id)",
      "`id`",
      "a\\b",
      "\"q\"",
      "x && y || z | w &",
      "line\nfeed",
      "ünï",
  };
  for (const std::string& argument : arguments) {
    const auto commands = fakeadb::splitShellLine("echo " + shellWord(argument));
    // One command means that no ";", "&&" or line feed inside the argument split the line. It is
    // an ASSERT because the next check indexes commands[0].
    ASSERT_EQ(commands.size(), 1u) << argument;
    EXPECT_EQ(commands[0], (fakeadb::Words{"echo", argument})) << argument;
  }
  EXPECT_EQ(shellWord("com.android.settings"), "com.android.settings");
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
}

TEST(CommandLineTest, OnlyTheDeviceShellsArgumentsAreQuoted) {
  EXPECT_EQ(commandLine("R1", {"shell", "echo", "a b"}),
            (std::vector<std::string>{"-s", "R1", "shell", "echo", "'a b'"}));
  // push does not go through the device's shell, so quotes added here would become part of the
  // file name.
  EXPECT_EQ(commandLine("R1", {"push", "/tmp/a b.apk", "/sdcard/x"}),
            (std::vector<std::string>{"-s", "R1", "push", "/tmp/a b.apk", "/sdcard/x"}));
  EXPECT_EQ(commandLine("", {"devices", "-l"}), (std::vector<std::string>{"devices", "-l"}));
}

TEST(RunTest, AHostileArgumentReachesTheDeviceAsOneWordAndRunsNothing) {
  testsupport::TempDir dir;
  const fakeadb::FakeAdb adb(dir.path() / "fake", SCANLUME_FAKE_ADB_BIN);
  const fakeadb::Device device = adb.addDevice("R1");
  const std::string name = "Касса 2; reboot $(id) 'x' \"y\"";
  const platform::ProgramRun result =
      run(adb.program(), "R1", {"shell", "echo", name}, clock::systemClock(), 60s);
  ASSERT_FALSE(result.failure) << result.output;
  EXPECT_EQ(result.output, name + "\n");
  // A single logged command shows that "reboot" after the semicolon stayed text.
  EXPECT_EQ(device.shellLog(), (std::vector<fakeadb::Words>{{"echo", name}}));
}

}  // namespace
}  // namespace scanlume::adb
