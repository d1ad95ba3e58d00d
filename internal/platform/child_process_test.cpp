/*
 * Runs small shell scripts as real child processes and checks what the starter sees of them:
 * output, exit status and start errors. The fixture writes a script into a temporary folder, which
 * most tests also use as the child's working folder, and a helper drains the output pipe. Files in
 * that folder also carry messages between test and script once the pipe is closed. The environment
 * helper is tested by itself, without a process.
 */
#include "internal/platform/child_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/files/files.h"
#include "testing/support/signal_masks.h"
#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

using testsupport::kSignalMasks;

namespace fs = std::filesystem;

// Names are compared whole, so the entry ending in _OLD stays although it begins with the replaced
// name.
TEST(WithVariableTest, ReplacesEveryEntryOfTheNameInAnyCaseAndAddsItLast) {
  const Environment given{"PATH=/bin", "scanlume_connector_data=/a", "Scanlume_Connector_Data=/b",
                          "SCANLUME_CONNECTOR_DATA_OLD=/c", "HOME=/root"};
  EXPECT_EQ(withVariable(given, "SCANLUME_CONNECTOR_DATA", "/data"),
            (Environment{"PATH=/bin", "SCANLUME_CONNECTOR_DATA_OLD=/c", "HOME=/root",
                         "SCANLUME_CONNECTOR_DATA=/data"}));
  EXPECT_EQ(withVariable({}, "X", ""), Environment{"X="});
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Each call overwrites the same child.sh, so a test has one script at a time. The stream is a
  // temporary and closes at the end of its statement; Linux refuses to execute a file still open
  // for writing.
  fs::path script(const std::string& body) {
    const fs::path path = dir_ / "child.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A read error ends the loop just as the end of output does, and what was read so far is
  // returned.
  static std::string readAll(ChildProcess& child) {
    std::string all;
    char buffer[256];
    for (;;) {
      auto got = child.readOutput(buffer);
      if (!got || *got == 0) return all;
      all.append(buffer, *got);
    }
  }

  // Declared before dir_, which is initialised from it.
  testsupport::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(ChildProcessTest, RunsWithItsFolderAndEnvironmentAndOneOutputPipe) {
  auto child = ChildProcess::start({
      .program = script("echo out; echo err >&2; cat; pwd; echo \"[$V]\"; exit 3\n"),
      .workingFolder = dir_,
      .environment = {"V=given", "PATH=/usr/bin:/bin"},
  });
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // cat returns at once: standard input is empty.
  EXPECT_EQ(readAll(**child), "out\nerr\n" + dir_.string() + "\n[given]\n");
  // The output is drained before the wait, because a child blocked on a full pipe would not end.
  const ExitStatus status = (*child)->wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.text(), "exit code 3");
}

TEST_F(ChildProcessTest, TerminateEndsTheProcess) {
  // With exec, sleep takes over the shell's process id, so the kill hits sleep itself and leaves
  // no orphan running.
  auto child = ChildProcess::start({.program = script("exec sleep 600\n"),
                                    .workingFolder = dir_,
                                    .environment = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  (*child)->terminate();
  const ExitStatus status = (*child)->wait();
  EXPECT_FALSE(status.code.has_value());
  EXPECT_EQ(status.text(), "signal 9");
  (*child)->terminate();  // after the wait: nothing to hit
}

// The starter blocks and ignores signals for its own reasons; the child and every program it
// runs start with none blocked or ignored, so a pipeline's writer ends quietly when its reader
// has gone.
TEST_F(ChildProcessTest, StartsWithNoSignalBlockedOrIgnored) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // Started while SIGUSR1 is blocked and SIGPIPE ignored, since a fork inherits both. The two are
  // put back before the assertions, so a failed start does not leave them changed for later tests.
  auto child = ChildProcess::start({
      .program = script(std::string("yes | head -c 10 > /dev/null\n") + kSignalMasks),
      .workingFolder = dir_,
      .environment = {"PATH=/usr/bin:/bin"},
  });
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // No "Broken pipe" from yes, and nothing blocked or ignored in the shell.
  EXPECT_EQ(readAll(**child), "SigBlk 0\nSigIgn 0\n");
  EXPECT_EQ((*child)->wait().code, 0);
}

TEST_F(ChildProcessTest, AChildThatIgnoresBrokenPipesHasItsWritesFailAfterTheReaderCloses) {
  auto child = ChildProcess::start({
      .program = script("trap '' PIPE\necho ready\nwhile [ ! -e go ]; do sleep 0.01; done\n"
                        "echo late\necho $? > status\n"),
      .workingFolder = dir_,
      .environment = {"PATH=/usr/bin:/bin"},
  });
  ASSERT_TRUE(child.has_value()) << child.error().message;
  char buffer[16];
  // "ready\n" is six bytes.
  ASSERT_EQ((*child)->readOutput(buffer).value_or(0), 6u);
  (*child)->closeOutput();
  std::ofstream(dir_ / "go") << "";
  EXPECT_EQ((*child)->wait().code, 0);
  // A missing status file counts as "0\n" and so fails the test too.
  EXPECT_NE(files::readFile(dir_ / "status").value_or("0\n"), "0\n");
}

TEST_F(ChildProcessTest, ReportsAProgramThatDoesNotStart) {
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "not a program\n";
  // One file lacks execute permission, the other does not exist; both errors arise in the exec.
  for (const fs::path& program : {plain, dir_ / "absent"}) {
    auto child =
        ChildProcess::start({.program = program, .workingFolder = dir_, .environment = {}});
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_FALSE(child.error().message.empty());
  }
  // Here the program could run, but entering the folder fails before the exec and is reported the
  // same way.
  auto child = ChildProcess::start(
      {.program = script("exit 0\n"), .workingFolder = dir_ / "no-such-folder", .environment = {}});
  EXPECT_FALSE(child.has_value());
}

}  // namespace
}  // namespace scanlume::platform
