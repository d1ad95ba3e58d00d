/*
 * Starts real programs detached and checks their session, folder, environment, descriptors and the
 * collection of their exits. A detached program has no output to read, so the shell scripts report
 * through a marker file whose path they get in the variable MARK. Programs that sleep for 600
 * seconds stand for long-running ones; the tests kill them and see that their exits are collected,
 * so that neither processes nor zombies stay behind.
 */
#include "internal/platform/detached_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "internal/files/files.h"
#include "internal/log/log.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

TEST(DetachedStart, RunsInASessionOfItsOwnInTheGivenFolderWithTheGivenEnvironment) {
  testsupport::TempDir dir;
  const auto marker = dir.path() / "started";
  auto pid =
      startDetached({.program = "/bin/sh",
                     .arguments = {"-c", "pwd > \"$MARK\"; exec sleep 600"},
                     .workingFolder = dir.path(),
                     .environment = withVariable(processEnvironment(), "MARK", marker.string())});
  ASSERT_TRUE(pid) << pid.error().message;
  // The shell creates the marker before pwd writes to it, so the file's existence is not enough:
  // the wait is for content.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto content = files::readFile(marker);
    return content && !content->empty();
  }));
  EXPECT_EQ(files::readFile(marker).value_or(""), dir.path().string() + "\n");
  // A session's id is the process id of its leader, so equality shows the program leads its own.
  // The exec in the script keeps that process id while sleep runs.
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  ::kill(*pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
}

// A program that outlives its starter must not keep the starter's descriptors: a listening
// socket inherited so would hold the starter's port after it has gone.
TEST(DetachedStart, InheritsNoDescriptorBeyondTheStandardStreams) {
  testsupport::TempDir dir;
  const auto marker = dir.path() / "descriptor";
  // Opened without O_CLOEXEC on purpose: an ordinary exec would pass it on, so only the start's
  // own closing can make the script see it closed.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  auto pid = startDetached(
      {.program = "/bin/sh",
       .arguments = {"-c", "[ -e /proc/self/fd/" + std::to_string(inheritable) +
                               " ] && echo open > \"$MARK\" || echo closed > \"$MARK\""},
       .environment = withVariable(processEnvironment(), "MARK", marker.string())});
  ::close(inheritable);
  ASSERT_TRUE(pid) << pid.error().message;
  // The script exits with 0 on either branch, and the wait makes sure the marker is written; the
  // answer is in its content.
  EXPECT_EQ(waitForEnd(*pid).code, 0);
  EXPECT_EQ(files::readFile(marker).value_or(""), "closed\n");
}

TEST(DetachedStart, AWaitEndsAtTheProcessEndOrAtAStopRequest) {
  auto quick = startDetached({.program = "/bin/sh", .arguments = {"-c", "exit 3"}});
  ASSERT_TRUE(quick) << quick.error().message;
  // An empty stop token can never request a stop, so this wait ends with the process.
  const auto exit = waitForEnd(*quick, {}, clock::systemClock());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);

  auto slow = startDetached({.program = "/bin/sleep", .arguments = {"600"}});
  ASSERT_TRUE(slow) << slow.error().message;
  std::stop_source stop;
  // The stop may come before the wait begins or during its sleep; both must give none.
  auto waiting = std::async(std::launch::async, [&] {
    return waitForEnd(*slow, stop.get_token(), clock::systemClock());
  });
  stop.request_stop();
  EXPECT_FALSE(waiting.get().has_value());
  ::kill(*slow, SIGKILL);
  // The stopped wait left the process running and uncollected, so it can still be killed and
  // waited for here.
  EXPECT_EQ(waitForEnd(*slow).signal, SIGKILL);
}

// The failure comes back from the start itself, so there is no process to wait for.
TEST(DetachedStart, AMissingProgramIsAStartError) {
  auto pid = startDetached({.program = "/nonexistent/scanlume-manager-core"});
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().message.find("fork/exec /nonexistent/scanlume-manager-core"),
            std::string::npos);
}

// A started program's exit is collected behind the starter's back; when no thread can be started
// for that (the process's thread budget spent), the starter runs on and says why, and the
// program is left for the starter's end to collect.
TEST(DetachedStart, ItsExitIsCollectedAndAThreadThatCannotStartEndsNothing) {
  for (const bool threadStarts : {true, false}) {
    std::string logged;
    const log::ScopedSink sink([&](std::string_view line) { logged += line; });
    // Either passes the body to the real starter or fails as an exhausted system would, without
    // needing to exhaust it.
    const sync::ThreadStarter start = [&](sync::ThreadBody body) -> Result<std::jthread> {
      if (threadStarts) return sync::startThread(std::move(body));
      return fail("cannot start a thread: Resource temporarily unavailable");
    };
    auto pid = startDetached({.program = "/bin/sleep", .arguments = {"600"}});
    ASSERT_TRUE(pid) << pid.error().message;
    reapWhenEnded(*pid, start);
    ::kill(*pid, SIGKILL);
    if (threadStarts) {
      // Collected, it leaves no zombie behind.
      const std::filesystem::path entry = "/proc/" + std::to_string(*pid);
      // An ended process keeps its /proc entry until it is collected, so the entry's disappearance
      // proves the collection.
      EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(entry); }));
      EXPECT_EQ(logged, "");
    } else {
      // No thread took the exit, so this wait still finds it.
      EXPECT_EQ(waitForEnd(*pid).signal, SIGKILL);
      EXPECT_NE(logged.find("process " + std::to_string(*pid) +
                            ": its exit is not collected: cannot start a thread: "),
                std::string::npos)
          << logged;
    }
  }
}

}  // namespace
}  // namespace scanlume::platform
