/*
 * Exercises runProgram against the real /bin/sh: the captured output and failure text, the signal
 * state the program starts with, argument passing, a failed start, and the kills at the time-out
 * and at a stop request. The kill tests run the call on another thread and use a marker file to
 * learn that the script has written its first output before they trigger the kill.
 */
#include "internal/platform/program_run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/clock/manual_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/signal_masks.h"

namespace scanlume::platform {
namespace {

using testsupport::kSignalMasks;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses the real clock; 60 seconds is a limit these short scripts are not meant to reach.
ProgramRun shell(std::string script) {
  return runProgram("/bin/sh", {"-c", std::move(script)}, clock::systemClock(), 60s);
}

TEST(RunProgramTest, OutcomeAndOutputInTheOrderWritten) {
  struct Case {
    std::string script;
    std::string output;
    std::optional<std::string> failure;
  };
  // The first case would come out in another order if the two streams had separate pipes; the last
  // one ends the shell by a signal, so there is no exit status to report.
  const std::vector<Case> cases = {
      {"echo one; echo two >&2; echo three", "one\ntwo\nthree\n", std::nullopt},
      {"printf 'no newline'; exit 3", "no newline", "exit status 3"},
      {"read line; echo \"[$line]\"", "[]\n", std::nullopt},  // standard input is empty
      {"kill -TERM $$", "", "signal: Terminated"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = shell(c.script);
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(run.failure, c.failure) << c.script;
  }
}

// The programs of the system ignore SIGPIPE for themselves; what they run starts with the
// default, so a pipeline's writer ends quietly when its reader has gone.
TEST(RunProgramTest, TheProgramStartsWithNoSignalBlockedOrIgnored) {
  // The calling thread ignores SIGPIPE and blocks SIGUSR1 for the run, so that inherited settings
  // would show up in the output.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  // With SIGPIPE ignored, `yes` would see a write error and complain on standard error, which
  // lands in the same output.
  const ProgramRun run = shell(std::string("yes | head -c 10 > /dev/null\n") + kSignalMasks);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(run.output, "SigBlk 0\nSigIgn 0\n");
  EXPECT_FALSE(run.failure);
}

TEST(RunProgramTest, ArgumentsReachTheProgramUnchanged) {
  // The "sh" after the script becomes $0, so "$@" begins at "a b"; the empty last argument shows
  // as the final pair of bars.
  const ProgramRun run =
      runProgram("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "'q'", ";x", ""},
                 clock::systemClock(), 60s);
  EXPECT_EQ(run.output, "a b|'q'|;x||");
  EXPECT_FALSE(run.failure);
}

TEST(RunProgramTest, AProgramThatCannotStartIsAFailure) {
  const ProgramRun run = runProgram("/nonexistent/adb", {"version"}, clock::systemClock(), 60s);
  EXPECT_EQ(run.output, "");
  ASSERT_TRUE(run.failure);
  EXPECT_NE(run.failure->find("/nonexistent/adb"), std::string::npos) << *run.failure;
}

// The program hangs in a child of its own that holds the output open: both are killed at the
// time-out, and what was written before stays.
TEST(RunProgramTest, AHangingProgramIsKilledAtItsTimeOut) {
  const fs::path marker = fs::temp_directory_path() / ("run_program." + std::to_string(::getpid()));
  clock::ManualClock clock;
  auto running = std::async(std::launch::async, [&] {
    return runProgram(
        "/bin/sh", {"-c", "echo partial; touch '" + marker.string() + "'; sleep 600; echo never"},
        clock, 120s);
  });
  // The deadline is computed from the clock's time when the wait begins, so the clock must not
  // move before the run is sleeping on it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  testsupport::eventually([&] { return fs::exists(marker); });
  // 119 of the 120 seconds: the run must still be going, and the one second added below reaches
  // the deadline exactly.
  clock.advance(119s);
  EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  const ProgramRun run = running.get();
  fs::remove(marker);
  EXPECT_EQ(run.output, "partial\n");
  EXPECT_EQ(run.failure, std::string(kCommandTimedOut));
}

}  // namespace
}  // namespace scanlume::platform

namespace scanlume::platform {
namespace {

TEST(RunProgramTest, AStopRequestKillsTheProgramAndWhatItStarted) {
  const fs::path marker = fs::temp_directory_path() / ("run_stop." + std::to_string(::getpid()));
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    // The background `sleep` inherits the output pipe, so the run can end early only if the kill
    // reaches it as well as the shell. The one-hour limit on the real clock keeps the time-out out
    // of play.
    return runProgram("/bin/sh",
                      {"-c", "echo partial; touch '" + marker.string() + "'; sleep 600 & wait"},
                      clock::systemClock(), std::chrono::hours(1), stop.get_token());
  });
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(marker); }));
  stop.request_stop();
  const ProgramRun run = running.get();
  fs::remove(marker);
  EXPECT_EQ(run.output, "partial\n");
  EXPECT_EQ(run.failure, std::string(kCommandStopped));
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.timedOut);
}

}  // namespace
}  // namespace scanlume::platform
