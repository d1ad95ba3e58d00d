// scripts/run-system (what scripts/start runs over the release build) with this build's
// programs: a supervisor ended without a stop leaves the programs it started running, as on
// the store computer; only an end of the script itself ends them, a closed console included,
// from the first moment of its start. A supervisor started while another runs on the same data
// folder says that it waits, and a second script waits with it, until the core that answers is
// its own supervisor's. While the script waits it says why; its stop signals only what it
// started, never a later process that took the id of one that has ended.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "cmd/service/test_support.h"
#include "internal/files/files.h"
#include "internal/platform/service_presence.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"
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
constexpr std::string_view kAnotherCore = "another process listens on the manager core's port";
constexpr std::string_view kNoDesktopManager = "the desktop manager is not started";
constexpr std::string_view kPageNamed = "start: the desktop manager's page is at";
// A stand-in for one of the supervisor's programs that runs on, under its own name.
constexpr std::string_view kRunsOn = "exec -a \"$0\" sleep infinity";

using Variables = std::map<std::string, std::string>;

// A command of the name given first on the script's PATH, with `body` before it runs the real
// one; the PATH that finds it.
Variables standIn(const std::filesystem::path& folder, const std::string& name,
                  const std::string& body) {
  std::filesystem::create_directories(folder);
  const auto written = files::writeFileAtomic(
      folder / name, "#!/bin/bash\n" + body + "\nPATH=${PATH#*:} exec " + name + " \"$@\"\n",
      0755);
  EXPECT_TRUE(written) << written.error().message;
  return {{"PATH", folder.string() + ":" + std::getenv("PATH")}};
}

// A command first on the script's PATH that, while held, holds each start until the test lets
// it go; it says that it holds one, with its process id. A setsid held from the start holds the
// start of a supervisor before it has a session and a group of its own (its process id is the
// supervisor's to be).
class HeldCommand {
 public:
  HeldCommand(std::filesystem::path folder, const std::string& name, bool heldFromTheStart)
      : folder_(std::move(folder)), environment_(standIn(folder_, name, R"(gate=${0%/*}
if [[ -e $gate/hold && ! -e $gate/go ]]; then
  echo $$ >"$gate/held.new" && mv "$gate/held.new" "$gate/held"
  until [[ -e $gate/go ]]; do sleep 0.05; done
fi)")) {
    if (heldFromTheStart) hold();
  }

  const Variables& environment() const { return environment_; }
  void hold() const { EXPECT_TRUE(files::writeFileAtomic(folder_ / "hold", "", 0644)); }
  // The process it holds, once it holds one.
  std::optional<pid_t> held() const {
    const std::string text = files::readFile(folder_ / "held").value_or("");
    pid_t pid = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), pid).ec != std::errc()) {
      return std::nullopt;
    }
    return pid;
  }
  void letGo() const { EXPECT_TRUE(files::writeFileAtomic(folder_ / "go", "", 0644)); }
  // Holds the next start again.
  void holdAgain() const {
    std::filesystem::remove(folder_ / "held");
    std::filesystem::remove(folder_ / "go");
  }

 private:
  std::filesystem::path folder_;
  Variables environment_;
};

// A setsid held from the start.
HeldCommand heldSetsid(const std::filesystem::path& folder) {
  return HeldCommand(folder, "setsid", true);
}

class RunSystemScript : public SystemFixture {
 protected:
  // What the script still runs goes with it.
  ~RunSystemScript() override { endScript(script_.get()); }
  static void endScript(ProgramUnderTest* script) {
    if (script && !script->hasEnded()) {
      ::kill(script->pid(), SIGTERM);
      (void)script->waitForExit();
    }
  }

  // The script, its output in a file, with `more` in its environment; leading a group of its
  // own when asked, as a console's foreground job does, which a console's Ctrl-C reaches whole.
  ProgramUnderTest& startScript(const Variables& more = {}, bool leadingItsGroup = false) {
    script_ = startScriptWritingTo(output(), more, leadingItsGroup);
    return *script_;
  }
  std::unique_ptr<ProgramUnderTest> startScriptWritingTo(const std::filesystem::path& file,
                                                         const Variables& more = {},
                                                         bool leadingItsGroup = false) const {
    const std::string command = leadingItsGroup ? "exec setsid " : "exec ";
    return startProgram({"/bin/bash", "-c", command + "\"$0\" \"$1\" >\"$2\" 2>&1",
                         SCANLUME_RUN_SYSTEM_SCRIPT, programs_.string(), file.string()},
                        more);
  }
  // With Ctrl-C's SIGINT at its default, as from a console: a test program started in the
  // background of a shell without job control ignores SIGINT, and so would the script, which
  // could then neither trap nor take it.
  ProgramUnderTest& startScriptAsFromAConsole(const Variables& more = {},
                                              bool leadingItsGroup = false) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction before {};
    ::sigaction(SIGINT, &byDefault, &before);
    ProgramUnderTest& script = startScript(more, leadingItsGroup);
    ::sigaction(SIGINT, &before, nullptr);
    return script;
  }
  std::filesystem::path output() const { return scratch_.path() / "run-system.out"; }
  std::string outputText() const { return files::readFile(output()).value_or(""); }
  static bool saysIn(const std::filesystem::path& file, std::string_view text) {
    return files::readFile(file).value_or("").find(text) != std::string::npos;
  }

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

  // The script's supervisor, once it runs on the data folder and has started its programs.
  std::optional<pid_t> supervisorWithPrograms() {
    std::optional<pid_t> supervisor;
    EXPECT_TRUE(eventually([&] {
      supervisor = childRunning("scanlume-service");
      return supervisor && platform::serviceRunning(dataFolder_) &&
             !runningChildrenOf(*supervisor).empty();
    })) << outputText();
    return supervisor;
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
  // What of a started system still runs once the script has ended: every program of the
  // supervisor's group (those started after the system came up included), the supervisor and
  // the desktop manager. Nothing, once the end has reached them all.
  static std::string stillRunning(const Started& started) {
    std::string running;
    if (::kill(-started.supervisor, 0) == 0 || errno != ESRCH) running += "the supervisor's group ";
    for (const ChildOf& program : started.programs) {
      if (!processGone(program.pid)) running += program.program + " ";
    }
    if (!processGone(started.supervisor)) running += "scanlume-service ";
    if (!processGone(started.desktop)) running += "scanlume-manager ";
    return running;
  }

  // A second script on the data folder of the first one's, its output in a file of its own;
  // what it still runs goes with it.
  struct SecondScript {
    std::filesystem::path output;
    std::unique_ptr<ProgramUnderTest> script;
    ~SecondScript() { endScript(script.get()); }
    bool says(std::string_view text) const { return saysIn(output, text); }
    std::string text() const { return files::readFile(output).value_or(""); }
  };
  SecondScript startSecondScript(const Variables& more = {}) const {
    const std::filesystem::path output = scratch_.path() / "second-run-system.out";
    return SecondScript{output, startScriptWritingTo(output, more)};
  }
  // The second script's supervisor, once it says that it waits for the first one's.
  std::optional<pid_t> waitingSupervisorOf(const SecondScript& second) {
    EXPECT_TRUE(eventually([&] { return second.says(kWaiting); })) << second.text();
    const std::optional<pid_t> supervisor = childOf(*second.script, "scanlume-service");
    if (supervisor) endWithTheTest(*supervisor);
    return supervisor;
  }
  // The second script has waited, saying `waited`: once the first ends (as Ctrl-C ends it) the
  // second runs a system of its own, the core its supervisor's, the page its desktop manager's,
  // named only then; then it is ended too.
  void expectTheSecondsOwnSystemOnceTheFirstEnds(ProgramUnderTest& first,
                                                 const SecondScript& second,
                                                 pid_t secondSupervisor, std::string_view waited) {
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.waitForExit(), 143);
    std::optional<pid_t> secondDesktop;
    EXPECT_TRUE(eventually(
        [&] {
          secondDesktop = childOf(*second.script, "scanlume-manager");
          return secondDesktop && testsupport::listensOn(*secondDesktop, managerPort_) &&
                 coreIsTheSupervisors(secondSupervisor);
        },
        kPatience, 50ms))
        << second.text();
    if (secondDesktop) endWithTheTest(*secondDesktop);
    for (const ChildOf& program : runningChildrenOf(secondSupervisor)) endWithTheTest(program.pid);
    const std::string page = "start: the desktop manager's page is at http://127.0.0.1:" +
                             std::to_string(managerPort_);
    const std::string said = second.text();
    EXPECT_LT(said.find(waited), said.find(page)) << said;
    EXPECT_NE(said.find(page), std::string::npos) << said;

    ASSERT_EQ(::kill(second.script->pid(), SIGTERM), 0);
    EXPECT_EQ(second.script->waitForExit(), 143);
  }

  // The script runs stand-ins for the supervisor's programs, each a bash script under the
  // program's own name (the script tells them by their names), beside a copy of this build's
  // supervisor, which starts the programs beside its own file.
  void runStandInPrograms(const std::map<std::string, std::string>& bodies) {
    programs_ = scratch_.path() / "bin";
    std::filesystem::create_directories(programs_);
    std::filesystem::copy_file(std::filesystem::path(SCANLUME_PROGRAMS_DIR) / "scanlume-service",
                               programs_ / "scanlume-service");
    for (const auto& [name, body] : bodies) {
      ASSERT_TRUE(files::writeFileAtomic(programs_ / name, "#!/bin/bash\n" + body + "\n", 0755));
    }
  }

  std::unique_ptr<ProgramUnderTest> script_;
  // The folder of the programs the script runs.
  std::filesystem::path programs_ = SCANLUME_PROGRAMS_DIR;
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
  EXPECT_TRUE(eventually([&] { return stillRunning(started).empty(); })) << stillRunning(started);
}

// A signal that comes while the script looks at its programs, inside a command it runs for that
// (held here until the signal has come), ends everything as at any other moment: sent to the
// script alone, or to its group as a console's Ctrl-C, which the desktop manager does not take
// for its own end, so that it ends in the script's order.
TEST_F(RunSystemScript, ASignalWhileTheScriptIsInsideALookEndsEverything) {
  for (const bool toItsGroup : {false, true}) {
    SCOPED_TRACE(toItsGroup ? "to its group" : "to the script");
    const HeldCommand stat(scratch_.path() / ("held-stat-" + std::to_string(toItsGroup)), "stat",
                           false);
    ProgramUnderTest& script = startScriptAsFromAConsole(stat.environment(), true);
    const Started started = waitForTheSystem();
    ASSERT_FALSE(HasFailure());
    // Out of the console's reach: a Ctrl-C there would end it beside the script, not after it.
    EXPECT_NE(::getsid(started.desktop), ::getsid(script.pid()));
    stat.hold();
    ASSERT_TRUE(eventually([&] { return stat.held().has_value(); })) << outputText();

    ASSERT_EQ(::kill(toItsGroup ? -script.pid() : script.pid(), SIGINT), 0);
    stat.letGo();
    EXPECT_EQ(script.waitForExit(), 130) << outputText();
    EXPECT_TRUE(eventually([&] { return stillRunning(started).empty(); }))
        << stillRunning(started);
  }
}

// Ctrl-C, TERM or a closed console at a moment of the page loop drawn at random, start after
// start: each ends the script and everything of its start.
TEST_F(RunSystemScript, ASignalAtAnyMomentOfThePageLoopEndsEverything) {
  struct Ending {
    int signal;
    bool toItsGroup;
    int status;
  };
  const std::vector<Ending> endings = {
      {SIGINT, false, 130}, {SIGINT, true, 130}, {SIGTERM, false, 143}, {SIGHUP, false, 129}};
  std::mt19937 random(std::random_device{}());
  std::string left;
  for (int start = 1; start <= 8; ++start) {
    const Ending& ending = endings[random() % endings.size()];
    const auto moment = std::chrono::milliseconds(random() % 2500);
    SCOPED_TRACE("start " + std::to_string(start) + ", signal " + std::to_string(ending.signal) +
                 (ending.toItsGroup ? " to its group" : "") + " after " +
                 std::to_string(moment.count()) + " ms");
    ProgramUnderTest& script = startScriptAsFromAConsole({}, true);
    const Started started = waitForTheSystem();
    ASSERT_FALSE(HasFailure());
    // Not a wait for anything: the moment drawn, a few turns of the page loop at most.
    std::this_thread::sleep_for(moment);

    ASSERT_EQ(::kill(ending.toItsGroup ? -script.pid() : script.pid(), ending.signal), 0);
    EXPECT_EQ(script.waitForExit(), ending.status) << outputText();
    if (!eventually([&] { return stillRunning(started).empty(); })) {
      left += "start " + std::to_string(start) + ": " + stillRunning(started) + "\n";
    }
  }
  EXPECT_EQ(left, "");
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
    const std::optional<pid_t> supervisor = supervisorWithPrograms();
    ASSERT_TRUE(supervisor);
    endWithTheTest(*supervisor);
    // None while the script waits for its own core, which cannot come up.
    const std::optional<pid_t> desktop = childRunning("scanlume-manager");

    ASSERT_EQ(::kill(script.pid(), signal), 0);
    EXPECT_EQ(script.waitForExit(), status) << outputText();
    EXPECT_TRUE(eventually([&] { return ::kill(-*supervisor, 0) != 0 && errno == ESRCH; }))
        << "the supervisor's group still runs";
    EXPECT_TRUE(!desktop || processGone(*desktop));
  }
}

// Ctrl-C, TERM or a closed console just after the script has started its supervisor, which has
// no session and group of its own yet: the supervisor ends with the script instead of running on
// and starting its programs, and the next start comes up.
TEST_F(RunSystemScript, ASignalBeforeTheSupervisorLeadsItsGroupEndsTheSupervisor) {
  const HeldCommand setsid = heldSetsid(scratch_.path() / "held-setsid");
  const std::vector<std::pair<int, int>> signals = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& [signal, status] : signals) {
    SCOPED_TRACE(signal);
    setsid.holdAgain();
    ProgramUnderTest& script = startScriptAsFromAConsole(setsid.environment());
    std::optional<pid_t> supervisor;
    ASSERT_TRUE(eventually([&] { return (supervisor = setsid.held()).has_value(); }));

    ASSERT_EQ(::kill(script.pid(), signal), 0);
    EXPECT_EQ(script.waitForExit(), status) << outputText();
    setsid.letGo();
    const bool ended = eventually([&] { return processGone(*supervisor); });
    EXPECT_TRUE(ended) << "the supervisor outlived the script";
    if (!ended) {
      ::kill(-*supervisor, SIGKILL);
      ::kill(*supervisor, SIGKILL);
    }
  }

  startScript(setsid.environment());
  (void)waitForTheSystem();
}

// A second script on the data folder of a running system, as a second scripts/start: its
// supervisor waits for the first one's, and the script waits with it instead of taking the
// first system's core and page for its own. Once the first ends, the second runs a system of
// its own: the core is its supervisor's, the page its desktop manager's.
TEST_F(RunSystemScript, ASecondScriptWaitsForItsOwnSupervisorThroughTheFirstOnesEnd) {
  ProgramUnderTest& first = startScript();
  (void)waitForTheSystem();
  ASSERT_FALSE(HasFailure());

  const SecondScript second = startSecondScript();
  const std::optional<pid_t> secondSupervisor = waitingSupervisorOf(second);
  ASSERT_TRUE(secondSupervisor);

  expectTheSecondsOwnSystemOnceTheFirstEnds(first, second, *secondSupervisor, kWaiting);
}

// A second script while the programs of the first one's killed supervisor run on: the second
// supervisor takes the lock nobody holds, but the core that answers is still the first
// system's, and so is the page; the second script says so and starts its desktop manager only
// once the first script has ended them and its own supervisor's core answers.
TEST_F(RunSystemScript, ASecondScriptWaitsOutTheProgramsOfAKilledSupervisor) {
  ProgramUnderTest& first = startScript();
  const Started started = waitForTheSystem();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::kill(started.supervisor, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return saysIn(output(), kUnexpectedEnd); })) << outputText();

  const SecondScript second = startSecondScript();
  std::optional<pid_t> secondSupervisor;
  ASSERT_TRUE(eventually([&] {
    return (secondSupervisor = childOf(*second.script, "scanlume-service")).has_value();
  }));
  endWithTheTest(*secondSupervisor);
  EXPECT_TRUE(eventually([&] { return second.says(kAnotherCore); })) << second.text();
  EXPECT_FALSE(childOf(*second.script, "scanlume-manager"));

  expectTheSecondsOwnSystemOnceTheFirstEnds(first, second, *secondSupervisor, kAnotherCore);
}

// Two scripts started at once, both supervisors slow to start: neither holds the lock when the
// scripts begin to wait. The first supervisor to run brings up its system; the other script
// takes neither its core nor its page for its own, and runs its own once the first ends.
TEST_F(RunSystemScript, OfTwoScriptsStartedAtOnceTheSecondWaitsForItsOwnSupervisor) {
  const HeldCommand firstSetsid = heldSetsid(scratch_.path() / "first-setsid");
  const HeldCommand secondSetsid = heldSetsid(scratch_.path() / "second-setsid");
  ProgramUnderTest& first = startScript(firstSetsid.environment());
  const SecondScript second = startSecondScript(secondSetsid.environment());
  ASSERT_TRUE(eventually([&] { return firstSetsid.held() && secondSetsid.held(); }));

  firstSetsid.letGo();
  (void)waitForTheSystem();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(eventually([&] { return second.says(kAnotherCore); })) << second.text();
  EXPECT_FALSE(childOf(*second.script, "scanlume-manager"));

  secondSetsid.letGo();
  const std::optional<pid_t> secondSupervisor = waitingSupervisorOf(second);
  ASSERT_TRUE(secondSupervisor) << second.text();

  expectTheSecondsOwnSystemOnceTheFirstEnds(first, second, *secondSupervisor, kAnotherCore);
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

// The times a text occurs in another.
long occurrences(std::string_view text, std::string_view of) {
  long found = 0;
  for (auto at = text.find(of); at != std::string_view::npos; at = text.find(of, at + 1)) ++found;
  return found;
}

// A program of the supervisor that ends in its first seconds (its port held by another program,
// listening or only bound) keeps the script waiting, or the system without it; the script says
// which program, and its last line, once however often the supervisor starts it again, and never
// takes its own core, caught between two restarts, for another system's.
TEST_F(RunSystemScript, AProgramThatEndsInItsFirstSecondsIsNamedOnceWithItsLastLine) {
  struct Case {
    std::string program;
    bool connectorPortHeld;
  };
  for (const Case& held :
       {Case{"scanlume-connector", true}, Case{"scanlume-manager-core", false}}) {
    SCOPED_TRACE(held.program);
    const testsupport::TakenPort listening;
    const testsupport::SilentPeer bound(testsupport::SilentPeer::Ending::refuse);
    if (held.connectorPortHeld) {
      connectorPort_ = listening.port();
    } else {
      corePort_ = bound.port();
    }
    std::filesystem::remove(output());
    ProgramUnderTest& script = startScript();
    const std::string said = "start: " + held.program + " ended within its first seconds";
    const long restartsBefore = restarts();
    ASSERT_TRUE(eventually([&] { return restarts() >= restartsBefore + 3; }, kPatience, 50ms))
        << outputText();
    ASSERT_TRUE(eventually([&] { return outputText().find(said) != std::string::npos; }))
        << outputText();
    // Once for its reason (a line of another task may come last in a rare run: another reason).
    const std::string text = outputText();
    const std::string port = std::to_string(held.connectorPortHeld ? connectorPort_ : corePort_);
    EXPECT_EQ(occurrences(text, "its last line: listen tcp 127.0.0.1:" + port +
                                    ": Address already in use (more in " + held.program + ".log)"),
              1)
        << text;
    EXPECT_EQ(text.find(kAnotherCore), std::string::npos) << text;

    for (const ChildOf& child : runningChildrenOf(script.pid())) endWithTheTest(child.pid);
    ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
    EXPECT_EQ(script.waitForExit(), 143);
  }
}

// A program that ends again and again, each time after its first seconds (a stand-in connector
// here, beside the real supervisor and stand-ins that run on), is named with its last line once
// it has ended three times, and only once.
TEST_F(RunSystemScript, AProgramThatKeepsEndingAfterItsFirstSecondsIsNamedOnce) {
  ASSERT_NO_FATAL_FAILURE(runStandInPrograms({
      {"scanlume-connector", "echo gone for now\nexec -a \"$0\" sleep 11"},
      {"scanlume-vnc-relay", std::string(kRunsOn)},
      {"scanlume-manager-core", std::string(kRunsOn)},
  }));
  ProgramUnderTest& script = startScript();
  const std::string said =
      "start: scanlume-connector keeps ending after its first seconds (3 times since this start, "
      "the last exit code 0), and the supervisor starts it again each time; its last line: gone "
      "for now (more in scanlume-connector.log)";
  // Three ends of 11 seconds each, a cycle's pause after each.
  EXPECT_TRUE(eventually([&] { return saysIn(output(), said); }, std::chrono::minutes(3)))
      << outputText();
  EXPECT_TRUE(eventually([&] { return restarts() >= 4; }, std::chrono::minutes(1)));
  EXPECT_EQ(occurrences(outputText(), "scanlume-connector keeps ending"), 1) << outputText();
  EXPECT_EQ(outputText().find("ended within its first seconds"), std::string::npos)
      << outputText();
  for (const ChildOf& child : runningChildrenOf(script.pid())) endWithTheTest(child.pid);
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
}

// A program that is no manager core listens on the core's port: the script names it, and does
// not take it for another system's core, which an end of that system would free.
TEST_F(RunSystemScript, AListenerOnTheCoresPortThatIsNoCoreIsNamed) {
  const testsupport::TakenPort held;
  corePort_ = held.port();
  ProgramUnderTest& script = startScript();
  const std::string said = "start: another process listens on the manager core's port (127.0.0.1:" +
                           std::to_string(corePort_) + "), system_test (process " +
                           std::to_string(::getpid()) + "), which is no manager core";
  EXPECT_TRUE(eventually([&] { return saysIn(output(), said); })) << outputText();
  EXPECT_EQ(outputText().find("the core of another system"), std::string::npos) << outputText();
  for (const ChildOf& child : runningChildrenOf(script.pid())) endWithTheTest(child.pid);
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
}

// The desktop manager's port held by another program: the desktop manager says why and ends, and
// the script says that the page is not served while the rest of the system runs on.
TEST_F(RunSystemScript, ADesktopManagerThatEndsIsSaidToLeaveNoPage) {
  const testsupport::TakenPort held;
  managerPort_ = held.port();
  ProgramUnderTest& script = startScript();
  constexpr std::string_view kNoPage =
      "start: the desktop manager ended (exit status 1): its page is not served; the other "
      "programs run on until Ctrl-C";
  ASSERT_TRUE(eventually([&] { return saysIn(output(), kNoPage); })) << outputText();
  if (const auto supervisor = childRunning("scanlume-service")) {
    endWithTheTest(*supervisor);
    for (const ChildOf& program : runningChildrenOf(*supervisor)) endWithTheTest(program.pid);
  }
  EXPECT_TRUE(eventually([&] { return priceCheckAnswers(); }, kPatience, 50ms));
  EXPECT_FALSE(script.hasEnded());
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
}

// A data folder that cannot be one (a file where it should be) fails every program and the
// supervisor's log with them: the script says so and starts nothing.
TEST_F(RunSystemScript, ADataFolderThatIsAFileIsNamedAndNothingStarts) {
  std::filesystem::remove_all(dataFolder_);
  ASSERT_TRUE(files::writeFileAtomic(dataFolder_, "", 0644));
  ProgramUnderTest& script = startScript();
  EXPECT_EQ(script.waitForExit(), 1);
  const std::string text = outputText();
  EXPECT_NE(text.find("start: the data folder cannot be used (mkdir: cannot create directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("nothing is started"), std::string::npos) << text;
  EXPECT_FALSE(platform::serviceRunning(dataFolder_));
}

// A data folder on a full disk: every log would stay empty while the programs come and go, and
// nothing would say why. Full at the start, the script says so at once and starts nothing; full
// once the supervisor starts (the disk filled by a setsid first on the script's PATH), the
// script says that the programs keep ending and nothing reaches their logs.
TEST_F(RunSystemScript, ADataFolderOnAFullDiskIsNamed) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  const auto failed = testsupport::onSmallDisk(1 << 20, [&](const std::filesystem::path& disk) {
    programData_ = disk;
    dataFolder_ = disk / "Scanlume Connector";
    std::filesystem::create_directories(dataFolder_);
    const std::filesystem::path filler = disk / "filler";
    {
      SCOPED_TRACE("full at the start");
      ASSERT_TRUE(testsupport::fillDisk(filler));
      ProgramUnderTest& script = startScript();
      EXPECT_EQ(script.waitForExit(), 1);
      const std::string text = outputText();
      EXPECT_NE(text.find("start: the data folder's disk is full: "), std::string::npos) << text;
      EXPECT_NE(text.find("No space left on device: nothing is started"), std::string::npos)
          << text;
      EXPECT_FALSE(platform::serviceRunning(dataFolder_));
    }
    {
      SCOPED_TRACE("full once the supervisor starts");
      std::filesystem::remove(filler);
      std::filesystem::remove(output());
      Variables filling =
          standIn(scratch_.path() / "filling-setsid", "setsid",
                  R"(head -c 16M /dev/zero >"$SCANLUME_TEST_FILLER" 2>/dev/null)");
      filling["SCANLUME_TEST_FILLER"] = filler.string();
      // The connector ends at once, whatever else a full disk does to the programs.
      const testsupport::TakenPort held;
      connectorPort_ = held.port();
      ProgramUnderTest& script = startScript(filling);
      if (const auto supervisor = supervisorWithPrograms()) endWithTheTest(*supervisor);
      EXPECT_TRUE(eventually([&] {
        return saysIn(output(), "start: the supervisor's programs keep ending, and neither "
                                "connector-service.log nor their own logs take a line of it");
      })) << outputText();
      EXPECT_EQ(outputText().find(kPageNamed), std::string::npos) << outputText();
      ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
      EXPECT_EQ(script.waitForExit(), 143) << outputText();
    }
  });
  EXPECT_FALSE(failed) << *failed;
}

// Settings the system refuses (config.json not JSON, with no last good copy): the manager core
// answers, with its error, and the desktop manager serves its page at once, which shows that
// error through the core's own reply; the script ends at once when asked.
TEST_F(RunSystemScript, OverSettingsTheSystemRefusesThePageShowsTheCoresError) {
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder_)) {
    std::filesystem::remove_all(entry.path());
  }
  ASSERT_TRUE(files::writeFileAtomic(dataFolder_ / "config.json", "not json{", 0600));
  ProgramUnderTest& script = startScript();
  std::optional<pid_t> desktop;
  ASSERT_TRUE(eventually([&] {
    desktop = childRunning("scanlume-manager");
    return desktop && testsupport::listensOn(*desktop, managerPort_);
  })) << outputText();
  endWithTheTest(*desktop);
  if (const auto supervisor = childRunning("scanlume-service")) {
    for (const ChildOf& program : runningChildrenOf(*supervisor)) endWithTheTest(program.pid);
  }
  ASSERT_NO_FATAL_FAILURE(openPage());
  const auto status = pageCall("GET", "/api/status");
  EXPECT_EQ(status.status, 500);
  EXPECT_NE(status.body.find("не удалось прочитать настройки"), std::string::npos) << status.body;
  // The console says so too, in the desktop manager's own line.
  EXPECT_TRUE(eventually([&] {
    return saysIn(output(), "core start: не удалось прочитать настройки");
  })) << outputText();

  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
  EXPECT_TRUE(eventually([&] { return processGone(*desktop); }));
}

// The desktop manager asked to end (TERM, as the script's stop sends it) while it waits for the
// service's core, which does not answer: it ends at once, not at the end of its wait.
TEST_F(RunSystemScript, ADesktopManagerAskedToEndWhileItWaitsForTheServicesCoreEnds) {
  const testsupport::TakenPort silent;
  corePort_ = silent.port();
  startService();
  ASSERT_TRUE(eventually([&] { return platform::serviceRunning(dataFolder_); }));
  const std::filesystem::path desktopOutput = scratch_.path() / "desktop.out";
  std::unique_ptr<ProgramUnderTest> desktop =
      startProgram({"/bin/bash", "-c", "exec \"$0\" >\"$1\" 2>&1", SCANLUME_MANAGER_BIN,
                    desktopOutput.string()});
  // Its window chosen, it goes on to the core.
  ASSERT_TRUE(eventually([&] { return saysIn(desktopOutput, "window: "); }));
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  EXPECT_EQ(desktop->waitForExit(), 0) << files::readFile(desktopOutput).value_or("");
  EXPECT_FALSE(testsupport::listensOn(desktop->pid(), managerPort_));
}

// A setsid first on the script's PATH that ends at once with status 3, as a supervisor that
// cannot run would: it starts no program.
Variables supervisorEndingAtOnce(const std::filesystem::path& folder) {
  return standIn(folder, "setsid", "exit 3");
}

// The supervisor ends while the script waits for its core (killed, or unable to run at all):
// the script says so, naming only programs of it that run, starts no desktop manager, and waits
// for Ctrl-C, which ends what it saw of the supervisor's group and still runs.
TEST_F(RunSystemScript, ASupervisorThatEndsDuringTheWaitLeavesNoDesktopManager) {
  {
    SCOPED_TRACE("killed");
    // Programs that run on, a core among them that never answers; the script ends only what it
    // has seen of the supervisor's group while the supervisor ran, and so the supervisor is
    // killed once the script has looked twice since its programs started (a stat first on its
    // PATH counts the looks).
    ASSERT_NO_FATAL_FAILURE(runStandInPrograms({{"scanlume-connector", std::string(kRunsOn)},
                                                {"scanlume-vnc-relay", std::string(kRunsOn)},
                                                {"scanlume-manager-core", std::string(kRunsOn)}}));
    const std::filesystem::path looks = scratch_.path() / "counting-stat";
    ProgramUnderTest& script =
        startScript(standIn(looks, "stat", R"(echo >>"${0%/*}/looks")"));
    const std::optional<pid_t> supervisor = supervisorWithPrograms();
    ASSERT_TRUE(supervisor);
    endWithTheTest(*supervisor);
    for (const ChildOf& program : runningChildrenOf(*supervisor)) endWithTheTest(program.pid);
    const auto looked = [&] { return service::testing::fileLines(looks / "looks").size(); };
    const std::size_t before = looked();
    ASSERT_TRUE(eventually([&] { return looked() >= before + 2; }));
    ASSERT_EQ(::kill(*supervisor, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return saysIn(output(), kUnexpectedEnd); })) << outputText();
    const std::string text = outputText();
    EXPECT_NE(text.find("(exit status 137) before its manager core answered: " +
                        std::string(kNoDesktopManager)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPageNamed), std::string::npos) << text;
    EXPECT_FALSE(childRunning("scanlume-manager"));
    EXPECT_FALSE(script.hasEnded());

    ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
    EXPECT_EQ(script.waitForExit(), 143);
    EXPECT_TRUE(eventually([&] { return ::kill(-*supervisor, 0) != 0 && errno == ESRCH; }))
        << "the supervisor's group still runs";
  }
  {
    SCOPED_TRACE("ended at once");
    std::filesystem::remove(output());
    programs_ = SCANLUME_PROGRAMS_DIR;
    ProgramUnderTest& script =
        startScriptAsFromAConsole(supervisorEndingAtOnce(scratch_.path() / "ending-setsid"));
    ASSERT_TRUE(eventually([&] { return saysIn(output(), kUnexpectedEnd); })) << outputText();
    const std::string text = outputText();
    EXPECT_NE(text.find("(exit status 3) before its manager core answered: " +
                        std::string(kNoDesktopManager) + "; none of its programs runs"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("the programs it started"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPageNamed), std::string::npos) << text;
    EXPECT_FALSE(childRunning("scanlume-manager"));

    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    EXPECT_EQ(script.waitForExit(), 130);
  }
}

// Run in a private process id namespace, where the ids of ended processes can be handed out
// again on purpose: the script's desktop manager ends (its window closed) and its supervisor is
// killed with its programs, each id is given to a sleeper (the supervisor's, at once, to one that
// leads a group of that id, before the script has seen the supervisor's end), and then the
// script is stopped. The sleepers live on.
constexpr const char* kPidReuseDriver = R"driver(
script=$1 bin=$2 out=$3
say() { echo "$*"; exit 0; }
until_true() {
  local what=$1
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  say "timed out: $what"
}
"$script" "$bin" >"$out" 2>&1 &
runner=$!
child() { pgrep -P "$runner" -f "/$1\$"; }
until_true "the system" eval 'grep -qs "page is at" "$out" && manager=$(child scanlume-manager) &&
  supervisor=$(child scanlume-service) && [ "$(pgrep -P "$supervisor" | wc -l)" = 3 ]'
# Given to a sleeper, an id that the script noted at a launch: the last id handed out set to
# the one before it.
reuse() {
  local id=$1
  shift
  echo $((id - 1)) >/proc/sys/kernel/ns_last_pid 2>/dev/null || say "skip: ids cannot be handed out again here"
  "$@" &
  [ $! = "$id" ] || say "skip: id $id went to $! instead"
  sleepers+=("$!")
}
sleepers=()
kill -TERM "$manager"
until_true "the desktop manager's end" eval '! kill -0 "$manager" 2>/dev/null'
reuse "$manager" sleep 1000
kill -KILL -- "-$supervisor"
until_true "the supervisor group's end" eval '! kill -0 -- "-$supervisor" 2>/dev/null'
# At once, before the script's next look: it has not seen the supervisor's end yet.
reuse "$supervisor" setsid sleep 1000
until_true "the script's word of it" grep -qs "the supervisor ended unexpectedly" "$out"
kill -TERM "$runner"
status=0
wait "$runner" || status=$?
alive=0
for sleeper in "${sleepers[@]}"; do kill -0 "$sleeper" 2>/dev/null && alive=$((alive + 1)); done
say "script $status, sleepers alive $alive of ${#sleepers[@]}"
)driver";

TEST_F(RunSystemScript, AStopSignalsNoProcessThatTookTheIdOfAnEndedOne) {
  const std::filesystem::path driverOutput = scratch_.path() / "driver.out";
  std::unique_ptr<ProgramUnderTest> driver =
      startProgram({"/bin/bash", "-c",
                    "exec unshare -rpf --mount-proc /bin/bash -c \"$0\" driver \"$1\" \"$2\" "
                    "\"$3\" >\"$4\" 2>&1",
                    kPidReuseDriver, SCANLUME_RUN_SYSTEM_SCRIPT, SCANLUME_PROGRAMS_DIR,
                    output().string(), driverOutput.string()});
  const std::optional<int> status = driver->waitForExit();
  const std::string said = files::readFile(driverOutput).value_or("");
  if (said.starts_with("skip: ") || (status != 0 && said.find("unshare: ") != std::string::npos)) {
    GTEST_SKIP() << "no private process id namespace with ids handed out on purpose: " << said;
  }
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "script 143, sleepers alive 2 of 2\n") << outputText();
}

}  // namespace
}  // namespace scanlume::system
