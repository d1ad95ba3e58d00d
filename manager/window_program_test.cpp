// Runs the built scanlume-manager with Debian's chromium. On a virtual X display (xvfb-run) the
// page opens in an app window that the manager watches, a second start raises that window, and
// closing it ends the manager while the manager core it started runs on. Without a display a
// headless browser may stand for the window.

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

struct ManagerWithBrowser : ::testing::Test {
  testsupport::TempDir programData;
  testsupport::TempDir runtime;
  fs::path dataFolder = programData.path() / "Scanlume Connector";
  fs::path profile = dataFolder / "manager-app-profile-v1149";
  std::uint16_t port = testsupport::freeLoopbackPort();
  std::uint16_t corePort = testsupport::freeLoopbackPort();

  ~ManagerWithBrowser() override {
    // Whatever a failed test left behind: the browser of the profile and the started core.
    platform::endProcessesWithArgumentText("chromium", profile.string());
    auto core = platform::tcpListenerOwner(corePort);
    if (core && core->has_value()) (void)platform::endProcessNow((*core)->pid);
  }

  // With `extra` beside the test's own variables, and without those named in `unset`.
  std::unique_ptr<ProgramUnderTest> start(std::map<std::string, std::string> extra = {},
                                          const std::vector<std::string>& unset = {}) {
    extra.merge(std::map<std::string, std::string>{
        {"ProgramData", programData.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"SCANLUME_MANAGER_LISTEN", "127.0.0.1:" + std::to_string(port)},
        {"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:" + std::to_string(corePort)},
        {"SCANLUME_MANAGER_CORE_CONNECTOR",
         "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())}});
    return std::make_unique<ProgramUnderTest>(std::vector<std::string>{SCANLUME_MANAGER_BIN},
                                              testsupport::environmentWith(extra, unset));
  }
  std::string events() { return files::readFile(dataFolder / "manager-events.log").value_or(""); }

  static void skipWithoutDisplay() { GTEST_SKIP() << "xvfb-run or xdotool is not installed"; }

  // Outside: runs the calling test again on a display of its own (xvfb-run), checks that run,
  // and answers false. Inside that run: true. Without either tool the test is skipped outside,
  // so that a run inside never ends early as if it had passed.
  bool onOwnDisplay() {
    if (std::getenv(kInside) != nullptr) {
      EXPECT_NE(std::getenv("DISPLAY"), nullptr);
      return true;
    }
    const std::string xvfbRun = found("xvfb-run");
    if (xvfbRun.empty() || xdotool.empty()) {
      skipWithoutDisplay();
      return false;
    }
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
    return false;
  }

  // The one shown window titled as the page, once there is one that a browser other than
  // `oldBrowser` shows: the X server may give a fresh window the id of one that has gone.
  std::string waitForWindow(const std::string& oldBrowser = {}) {
    std::string window;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          const auto search = run(xdotool, {"search", "--onlyvisible", "--name", "Corvel Manager"});
          window = std::string(text::trim(search.output));
          if (search.failure || window.empty()) return false;
          if (oldBrowser.empty()) return true;
          const std::string browser = browserOf(window);
          return !browser.empty() && browser != oldBrowser;
        },
        testsupport::kPatience, 250ms))
        << events();
    EXPECT_EQ(window.find('\n'), std::string::npos) << "more than one window: " << window;
    return window;
  }

  // The process id of the browser that shows the window; empty when there is none.
  std::string browserOf(const std::string& window) {
    const auto pid = run(xdotool, {"getwindowpid", window});
    return pid.failure ? std::string() : std::string(text::trim(pid.output));
  }

  // Closes the window as its user would, and checks the manager's end within 8 s.
  void closeAndExpectEnd(const std::string& window, ProgramUnderTest& manager) {
    // xdotool may see the window before the manager has found it; a window closed before then
    // is one the manager never watched.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          return events().find("Manager application window opened: hwnd=" + window) !=
                 std::string::npos;
        },
        testsupport::kPatience, 100ms))
        << events();
    ASSERT_FALSE(run(xdotool, {"windowclose", window}).failure);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::eventually([&] { return manager.hasEnded(); }, 8s, 50ms)) << events();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 8s + 500ms);
    EXPECT_EQ(manager.waitForExit(), 0);
    EXPECT_NE(events().find("Manager application window closed: hwnd=" + window),
              std::string::npos);
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(anyProcessNames(profile));
  }

  const std::string xdotool = found("xdotool");
};

TEST_F(ManagerWithBrowser, ShowsThePageInAnAppWindowAndEndsWhenItCloses) {
  if (!onOwnDisplay()) return;
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  const std::string window = waitForWindow();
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
  closeAndExpectEnd(window, *manager);
  auto stillThere = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(stillThere && stillThere->has_value());
  EXPECT_EQ((*stillThere)->pid, (*core)->pid);
  EXPECT_EQ((*stillThere)->programName, "scanlume-manager-core");
}

// A newer manager that takes the port over from a hung one also ends that one's browser: its
// page holds the old session token, which the new manager refuses.
TEST_F(ManagerWithBrowser, ATakeoverEndsTheStaleWindowAndOpensAFreshOne) {
  if (!onOwnDisplay()) return;
  auto stale = start();
  ASSERT_TRUE(stale->waitUntilListening(port));
  const std::string staleBrowser = browserOf(waitForWindow());
  ASSERT_FALSE(staleBrowser.empty());
  ASSERT_EQ(::kill(stale->pid(), SIGSTOP), 0);

  auto fresh = start();
  ASSERT_TRUE(fresh->waitUntilListening(port));
  EXPECT_EQ(stale->waitForExit(), std::nullopt);  // ended by a signal
  const std::string window = waitForWindow(staleBrowser);
  EXPECT_TRUE(run(xdotool, {"search", "--onlyvisible", "--pid", staleBrowser}).failure)
      << "the stale window stays";
  EXPECT_EQ(events().find("Existing Manager window activated"), std::string::npos) << events();
  closeAndExpectEnd(window, *fresh);
}

// Without a display, a headless browser may stand for the window: its process is the window once
// it has been served the page, and its end is the window's close.
TEST_F(ManagerWithBrowser, WithoutADisplayAHeadlessBrowsersProcessIsTheWindowUntilItEnds) {
  auto manager = start({{"SCANLUME_MANAGER_WINDOW", "process"}}, {"DISPLAY"});
  ASSERT_TRUE(manager->waitUntilListening(port));
  const std::string opened = "Manager application window opened: hwnd=";
  ASSERT_TRUE(testsupport::eventually([&] { return events().find(opened) != std::string::npos; }))
      << events();
  const std::string log = events();
  const pid_t browser = std::stoi(log.substr(log.find(opened) + opened.size()));
  const auto commandLine = files::readFile("/proc/" + std::to_string(browser) + "/cmdline");
  ASSERT_TRUE(commandLine);
  EXPECT_NE(commandLine->find("--user-data-dir=" + profile.string()), std::string::npos);
  EXPECT_NE(commandLine->find("--headless"), std::string::npos);

  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  EXPECT_EQ(manager->waitForExit(), 0);
  EXPECT_NE(events().find("Manager application window closed: hwnd=" + std::to_string(browser)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace scanlume::manager
