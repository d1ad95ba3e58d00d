// scripts/run-system (what scripts/start runs over the release build) with this build's
// programs: a supervisor ended without a stop leaves the programs it started running, as on
// the store computer; only an end of the script itself ends them.

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "cmd/service/test_support.h"
#include "internal/files/files.h"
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
    script_ = startProgram({"/bin/bash", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>&1",
                            SCANLUME_RUN_SYSTEM_SCRIPT, SCANLUME_PROGRAMS_DIR, output().string()});
    return *script_;
  }
  std::filesystem::path output() const { return scratch_.path() / "run-system.out"; }
  std::string outputText() const { return files::readFile(output()).value_or(""); }

  // The script's child that runs `program`, once there is one.
  std::optional<pid_t> childRunning(std::string_view program) const {
    for (const ChildOf& child : runningChildrenOf(script_->pid())) {
      if (child.program == program) return child.pid;
    }
    return std::nullopt;
  }

  std::unique_ptr<ProgramUnderTest> script_;
};

TEST_F(RunSystemScript, AKilledSupervisorLeavesItsProgramsRunningUntilTheScriptEnds) {
  ProgramUnderTest& script = startScript();
  std::optional<pid_t> supervisor, desktop;
  ASSERT_TRUE(eventually([&] {
    supervisor = childRunning("scanlume-service");
    desktop = childRunning("scanlume-manager");
    return supervisor && desktop;
  }));
  endWithTheTest(*desktop);
  ASSERT_TRUE(eventually(
      [&] { return coreIsTheSupervisors(*supervisor) && priceCheckAnswers(); }, kPatience, 50ms));
  const std::vector<ChildOf> programs = runningChildrenOf(*supervisor);
  ASSERT_EQ(programs.size(), 3u);
  for (const ChildOf& program : programs) endWithTheTest(program.pid);

  ASSERT_EQ(::kill(*supervisor, SIGKILL), 0);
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
  EXPECT_FALSE(processGone(*desktop));
  EXPECT_TRUE(priceCheckAnswers());
  EXPECT_FALSE(script.hasEnded());

  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.waitForExit(), 143);
  for (const ChildOf& program : programs) {
    EXPECT_TRUE(eventually([&] { return processGone(program.pid); })) << program.program;
  }
  EXPECT_TRUE(eventually([&] { return processGone(*desktop); }));
}

}  // namespace
}  // namespace scanlume::system
