// scripts/run-system (what scripts/start runs over the release build) with this build's
// programs: a supervisor ended without a stop leaves the programs it started running, as on
// the store computer; only an end of the script itself ends them, a closed console included,
// from the first moment of its start. A supervisor started while another runs on the same data
// folder says that it waits, and a second script waits with it.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "cmd/service/test_support.h"
#include "internal/files/files.h"
#include "internal/platform/service_presence.h"
#include "testing/support/eventually.h"
#include "tests/system/system_fixture.h"

namespace scanlume::system {
namespace {

using namespace std::chrono_literals;
using service::testing::ChildOf;
using service::testing::processGone;
using service::testing::runningChildrenOf;
using testsupport::eventually;
using testsupport::kPatience;

constexpr std::string_view kUnexpectedEnd = "the supervisor ended unexpectedly";
constexpr std::string_view kWaiting = "another scanlume-service runs with the data folder";

class RunSystemScript : public SystemFixture {
 protected:
  // What the script still runs goes with it.
  ~RunSystemScript() override {
    if (script_ && !script_->hasEnded()) {
      ::kill(script_->pid(), SIGTERM);
      (void)script_->waitForExit();
    }
  }

  // The script, its output in a file.
  ProgramUnderTest& startScript() {
    script_ = startScriptWritingTo(output());
    return *script_;
  }
  std::unique_ptr<ProgramUnderTest> startScriptWritingTo(const std::filesystem::path& file) const {
    return startProgram({"/bin/bash", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>&1",
                         SCANLUME_RUN_SYSTEM_SCRIPT, SCANLUME_PROGRAMS_DIR, file.string()});
  }
  // With Ctrl-C's SIGINT at its default, as from a console: a test program started in the
  // background of a shell without job control ignores SIGINT, and so would the script, which
  // could then neither trap nor take it.
  ProgramUnderTest& startScriptAsFromAConsole() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction before {};
    ::sigaction(SIGINT, &byDefault, &before);
    ProgramUnderTest& script = startScript();
    ::sigaction(SIGINT, &before, nullptr);
    return script;
  }
  std::filesystem::path output() const { return scratch_.path() / "run-system.out"; }
  std::string outputText() const { return files::readFile(output()).value_or(""); }

  // The script's child that runs `program`, once there is one.
  std::optional<pid_t> childRunning(std::string_view program) const {
    return childOf(*script_, program);
  }
  static std::optional<pid_t> childOf(ProgramUnderTest& script, std::string_view program) {
    for (const ChildOf& child : runningChildrenOf(script.pid())) {
      if (child.program == program) return child.pid;
    }
    return std::nullopt;
  }

  // Once the script runs the system: the supervisor, the desktop manager and the supervisor's
  // three programs, each ended with the test whatever the test does (the supervisor first, so
  // that it starts none again).
  struct Started {
    pid_t supervisor = 0;
    pid_t desktop = 0;
    std::vector<ChildOf> programs;
  };
  Started waitForTheSystem() {
    std::optional<pid_t> supervisor, desktop;
    EXPECT_TRUE(eventually([&] {
      supervisor = childRunning("scanlume-service");
      desktop = childRunning("scanlume-manager");
      return supervisor && desktop;
    }));
    if (!supervisor || !desktop) return {};
    endWithTheTest(*supervisor);
    endWithTheTest(*desktop);
    EXPECT_TRUE(eventually(
        [&] { return coreIsTheSupervisors(*supervisor) && priceCheckAnswers(); }, kPatience,
        50ms));
    Started started{*supervisor, *desktop, runningChildrenOf(*supervisor)};
    EXPECT_EQ(started.programs.size(), 3u);
    for (const ChildOf& program : started.programs) endWithTheTest(program.pid);
    return started;
  }

  std::unique_ptr<ProgramUnderTest> script_;
};

TEST_F(RunSystemScript, AKilledSupervisorLeavesItsProgramsRunningUntilTheScriptEnds) {
  ProgramUnderTest& script = startScript();
  const Started started = waitForTheSystem();
  ASSERT_FALSE(HasFailure());
  const std::vector<ChildOf>& programs = started.programs;

  ASSERT_EQ(::kill(started.supervisor, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return outputText().find(kUnexpectedEnd) != std::string::npos;
  })) << outputText();
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(service::testing::serviceLogTexts(dataFolder_),
                               [](const std::string& line) {
                                 return line.find(kUnexpectedEnd) != std::string::npos;
                               });
  }));
  for (const ChildOf& program : programs) {
    EXPECT_FALSE(processGone(program.pid)) << program.program;
  }
  EXPECT_FALSE(processGone(started.desktop));
  EXPECT_TRUE(priceCheckAnswers());
  EXPECT_FALSE(script.hasEnded());

  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
  for (const ChildOf& program : programs) {
    EXPECT_TRUE(eventually([&] { return processGone(program.pid); })) << program.program;
  }
  EXPECT_TRUE(eventually([&] { return processGone(started.desktop); }));
}

// Closing the console that runs the script sends it a HUP, which must end what Ctrl-C ends: the
// supervisor runs in a session of its own, which the console's close does not reach.
TEST_F(RunSystemScript, AClosedConsoleEndsEveryProgramOfTheScript) {
  ProgramUnderTest& script = startScript();
  const Started started = waitForTheSystem();
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(::kill(script.pid(), SIGHUP), 0);
  EXPECT_EQ(script.waitForExit(), 129);
  std::vector<ChildOf> everyProgram = started.programs;
  everyProgram.push_back({started.supervisor, "scanlume-service"});
  everyProgram.push_back({started.desktop, "scanlume-manager"});
  const auto stillRunning = [&] {
    std::string running;
    for (const ChildOf& program : everyProgram) {
      if (!processGone(program.pid)) running += program.program + " ";
    }
    return running;
  };
  EXPECT_TRUE(eventually([&] { return stillRunning().empty(); })) << stillRunning();
}

// Ctrl-C or a closed console while the script still waits for the manager core, which cannot
// come up while its port is held: the supervisor and every program of its group end with the
// script, and no desktop manager is left behind.
TEST_F(RunSystemScript, ASignalWhileTheScriptWaitsForTheCoreEndsWhatItStarted) {
  const std::vector<std::pair<int, int>> signals = {{SIGINT, 130}, {SIGHUP, 129}};
  for (const auto& [signal, status] : signals) {
    SCOPED_TRACE(signal);
    const testsupport::SilentPeer held(testsupport::SilentPeer::Ending::refuse);
    corePort_ = held.port();
    ProgramUnderTest& script = startScriptAsFromAConsole();
    std::optional<pid_t> supervisor;
    ASSERT_TRUE(eventually([&] {
      supervisor = childRunning("scanlume-service");
      return supervisor && platform::serviceRunning(dataFolder_) &&
             !runningChildrenOf(*supervisor).empty();
    })) << outputText();
    endWithTheTest(*supervisor);
    // None while the script waits; after 10 s the script gives up waiting and starts one.
    const std::optional<pid_t> desktop = childRunning("scanlume-manager");

    ASSERT_EQ(::kill(script.pid(), signal), 0);
    EXPECT_EQ(script.waitForExit(), status) << outputText();
    EXPECT_TRUE(eventually([&] { return ::kill(-*supervisor, 0) != 0 && errno == ESRCH; }))
        << "the supervisor's group still runs";
    EXPECT_TRUE(!desktop || processGone(*desktop));
  }
}

// A second script on the data folder of a running system, as a second scripts/start: its
// supervisor waits for the first one's, and the script waits with it instead of taking the
// first system's core and page for its own. Once the first ends, the second runs a system of
// its own: the core is its supervisor's, the page its desktop manager's.
TEST_F(RunSystemScript, ASecondScriptWaitsForItsOwnSupervisorThroughTheFirstOnesEnd) {
  ProgramUnderTest& first = startScript();
  (void)waitForTheSystem();
  ASSERT_FALSE(HasFailure());

  const std::string page =
      "start: the desktop manager's page is at http://127.0.0.1:" + std::to_string(managerPort_);
  const std::filesystem::path secondOutput = scratch_.path() / "second-run-system.out";
  std::unique_ptr<ProgramUnderTest> second = startScriptWritingTo(secondOutput);
  const auto secondText = [&] { return files::readFile(secondOutput).value_or(""); };
  ASSERT_TRUE(eventually([&] { return secondText().find(kWaiting) != std::string::npos; }))
      << secondText();
  const std::optional<pid_t> secondSupervisor = childOf(*second, "scanlume-service");
  ASSERT_TRUE(secondSupervisor);
  endWithTheTest(*secondSupervisor);

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.waitForExit(), 143);
  std::optional<pid_t> secondDesktop;
  EXPECT_TRUE(eventually(
      [&] {
        secondDesktop = childOf(*second, "scanlume-manager");
        return secondDesktop && testsupport::listensOn(*secondDesktop, managerPort_) &&
               coreIsTheSupervisors(*secondSupervisor);
      },
      kPatience, 50ms))
      << secondText();
  if (secondDesktop) endWithTheTest(*secondDesktop);
  for (const ChildOf& program : runningChildrenOf(*secondSupervisor)) endWithTheTest(program.pid);
  // The page is named once the supervisor no longer waits.
  const std::string said = secondText();
  EXPECT_LT(said.find(kWaiting), said.find(page)) << said;
  EXPECT_NE(said.find(page), std::string::npos) << said;

  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->waitForExit(), 143);
}

// A supervisor that cannot take its lock over the data folder (its lock file a folder here, as
// a read-only data folder would leave it) says so in its log and runs its programs all the same:
// the script starts its desktop manager over them rather than waiting for a lock nobody holds.
TEST_F(RunSystemScript, ASupervisorWithoutItsLockStillGetsItsDesktopManager) {
  std::filesystem::create_directories(dataFolder_ / "scanlume-service.lock");
  startScript();
  (void)waitForTheSystem();
  ASSERT_FALSE(HasFailure()) << outputText();
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(service::testing::serviceLogTexts(dataFolder_),
                               [](const std::string& line) {
                                 return line.find("service lock: ") != std::string::npos;
                               });
  }));
}

// A second supervisor on the data folder of a running one, as a second scripts/start after a
// console that left its system running: it waits for the first to end, and says so once, on
// its output and in the log, rather than nothing at all.
TEST_F(RunSystemScript, ASecondSupervisorSaysOnceThatItWaitsForTheFirst) {
  ProgramUnderTest& script = startScript();
  (void)waitForTheSystem();
  ASSERT_FALSE(HasFailure());

  const std::filesystem::path secondOutput = scratch_.path() / "second-service.out";
  std::unique_ptr<ProgramUnderTest> second =
      startProgram({"/bin/bash", "-c", "exec \"$0\" >\"$1\" 2>&1",
                    std::string(SCANLUME_PROGRAMS_DIR) + "/scanlume-service", secondOutput.string()});
  const auto waitingLines = [&](const std::vector<std::string>& lines) {
    return std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(kWaiting) != std::string::npos; });
  };
  const auto logged = [&] { return waitingLines(service::testing::serviceLogTexts(dataFolder_)); };
  const auto printed = [&] { return waitingLines(service::testing::fileLines(secondOutput)); };
  ASSERT_TRUE(eventually([&] { return logged() > 0 && printed() > 0; }))
      << files::readFile(secondOutput).value_or("");

  // The first ends; the second, which has kept trying meanwhile, starts the programs then.
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
  EXPECT_TRUE(eventually([&] { return runningChildrenOf(second->pid()).size() == 3; }));
  for (const ChildOf& program : runningChildrenOf(second->pid())) endWithTheTest(program.pid);
  EXPECT_EQ(logged(), 1);
  EXPECT_EQ(printed(), 1);

  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->waitForExit(), 0);
}

}  // namespace
}  // namespace scanlume::system
