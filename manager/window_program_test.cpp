// Runs the built scanlume-manager on a virtual X display (xvfb-run) with Debian's chromium: the
// page opens in an app window that the manager watches, a second start raises that window, and
// closing it ends the manager while the manager core it started runs on.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/platform/listener_owner.h"
#include "internal/platform/processes.h"
#include "internal/platform/program_run.h"
#include "internal/text/text.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testsupport::ProgramUnderTest;

constexpr const char* kInside = "SCANLUME_WINDOW_TEST_ON_DISPLAY";

// The program's output when it succeeded; the failure and output otherwise.
platform::ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
                         clock::Duration timeout = 30s) {
  return platform::runProgram(program, arguments, clock::systemClock(), timeout);
}

std::string found(const std::string& program) {
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(fs::path(folder) / program)) return (fs::path(folder) / program).string();
  }
  return {};
}

// Whether any process still names the folder on its command line.
bool anyProcessNames(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    auto commandLine = files::readFile(it->path() / "cmdline");
    if (commandLine && commandLine->find(folder.string()) != std::string::npos) return true;
  }
  return false;
}

struct ManagerOnDisplay : ::testing::Test {
  testsupport::TempDir programData;
  testsupport::TempDir runtime;
  fs::path dataFolder = programData.path() / "Scanlume Connector";
  fs::path profile = dataFolder / "manager-app-profile-v1149";
  std::uint16_t port = testsupport::freeLoopbackPort();
  std::uint16_t corePort = testsupport::freeLoopbackPort();

  ~ManagerOnDisplay() override {
    // Whatever a failed test left behind: the browser of the profile and the started core.
    platform::endProcessesWithArgumentText("chromium", profile.string());
    auto core = platform::tcpListenerOwner(corePort);
    if (core && core->has_value()) (void)platform::endProcessNow((*core)->pid);
  }

  std::unique_ptr<ProgramUnderTest> start() {
    return std::make_unique<ProgramUnderTest>(
        SCANLUME_MANAGER_BIN,
        std::map<std::string, std::string>{
            {"ProgramData", programData.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"SCANLUME_MANAGER_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:" + std::to_string(corePort)},
            {"SCANLUME_MANAGER_CORE_CONNECTOR",
             "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())}});
  }
  std::string events() { return files::readFile(dataFolder / "manager-events.log").value_or(""); }
};

TEST_F(ManagerOnDisplay, ShowsThePageInAnAppWindowAndEndsWhenItCloses) {
  if (std::getenv(kInside) == nullptr) {
    // Outside: run this very test again on a display of its own.
    const std::string xvfbRun = found("xvfb-run");
    if (xvfbRun.empty()) GTEST_SKIP() << "xvfb-run is not installed";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(kInside, "1", 1);
    const auto inside =
        run(xvfbRun,
            {"-a", "-s", "-screen 0 1280x800x24", fs::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
            10min);
    ::unsetenv(kInside);
    EXPECT_FALSE(inside.failure) << *inside.failure << "\n" << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
    return;
  }
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string xdotool = found("xdotool");
  ASSERT_FALSE(xdotool.empty());

  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  std::string window;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto search = run(xdotool, {"search", "--onlyvisible", "--name", "Corvel Manager"});
        window = std::string(text::trim(search.output));
        return !search.failure && !window.empty();
      },
      testsupport::kPatience, 250ms))
      << events();
  EXPECT_EQ(window.find('\n'), std::string::npos) << "more than one window: " << window;
  EXPECT_EQ(text::trim(run(xdotool, {"getwindowname", window}).output), "Corvel Manager");
  ASSERT_TRUE(testsupport::eventually([&] {
    return events().find("Manager application window opened: hwnd=" + window) != std::string::npos;
  })) << events();
  EXPECT_TRUE(fs::is_directory(profile));

  // The screen as the administrator would see it, kept beside the build.
  fs::create_directories(SCANLUME_ARTIFACTS_DIR);
  const auto shot =
      run("/usr/bin/import", {"-window", "root", SCANLUME_ARTIFACTS_DIR "/manager-app-window.png"});
  EXPECT_FALSE(shot.failure) << *shot.failure << shot.output;

  // A second start of the same version raises this window and opens none.
  auto second = start();
  EXPECT_EQ(second->waitForExit(), 0);
  EXPECT_NE(events().find("Existing Manager window activated: hwnd=" + window), std::string::npos)
      << events();
  EXPECT_FALSE(manager->hasEnded());

  auto core = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(core && core->has_value());
  ASSERT_FALSE(run(xdotool, {"windowclose", window}).failure);
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::eventually([&] { return manager->hasEnded(); }, 8s, 50ms)) << events();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 8s + 500ms);
  EXPECT_EQ(manager->waitForExit(), 0);
  EXPECT_NE(events().find("Manager application window closed: hwnd=" + window), std::string::npos);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(anyProcessNames(profile));
  auto stillThere = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(stillThere && stillThere->has_value());
  EXPECT_EQ((*stillThere)->pid, (*core)->pid);
  EXPECT_EQ((*stillThere)->programName, "scanlume-manager-core");
}

}  // namespace
}  // namespace scanlume::manager
