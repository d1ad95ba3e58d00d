/*
 * Drives AppWindow with a fake window system, a fake browser and a stepping clock, so the long
 * waits are measured on that clock. A test sets up the windows and what the browser's start does,
 * calls run(), and then compares the raised windows, the recorded starts, the event log and the
 * texts shown to the user. The windows open and close at set times of the same clock that run()
 * sleeps on, which ties each expected duration to those times. The last two tests call the free
 * window functions directly, without a browser.
 */
#include "manager/shell/window/app_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "internal/clock/stepping_clock.h"
#include "internal/files/files.h"
#include "internal/platform/named_mutex.h"
#include "internal/version/version.h"
#include "testing/fakewindows/fake_windows.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using platform::WindowShow;
using testing::Activation;
using testing::FakeWindow;

// The address already carries a query, so the launch number that run() adds is expected after an
// "&".
const std::string kStart = "http://127.0.0.1:8097/?v=" + std::string(kVersion);

// A browser that starts nothing: the test decides what its start does to the window system.
struct FakeBrowser final : Browser {
  Result<fs::path> program = fs::path("/usr/bin/chromium");
  // Runs inside start(), so what it does, such as opening a window or calling `ended`, has
  // happened before run() gets its result. Left empty, the start has no effect beyond being
  // recorded.
  std::function<void(const std::function<void(std::string)>& ended)> onStart;
  struct Start {
    std::string launchAddress;
    fs::path profile;
  };
  std::vector<Start> starts;
  // Counts the calls whatever profile they name.
  int profileEnds = 0;

  Result<fs::path> find() override { return program; }
  Result<void> start(const fs::path&, const std::string& launchAddress, const fs::path& profile,
                     std::function<void(std::string)> ended) override {
    starts.push_back({launchAddress, profile});
    if (onStart) onStart(ended);
    return {};
  }
  void endProfileProcesses(const fs::path&) override { ++profileEnds; }
};

// The window under test comes last because it is built with references to the members above it.
struct AppWindowTest : ::testing::Test {
  testsupport::TempDir data;
  testsupport::TempDir runtime;
  clock::SteppingClock clock;
  const clock::SteadyTime t0 = clock.steadyNow();
  testing::FakeWindowSystem windows{clock};
  FakeBrowser browser;
  EventLog events{DataFolder{data.path()}};
  // The probe looks this up through the fixture at each call, so a test may replace it although
  // the window has already been built.
  std::function<bool()> pageReady = [] { return true; };
  std::vector<std::string> shown;
  AppWindow window{{.windows = windows,
                    .browser = browser,
                    .events = events,
                    .clock = clock,
                    .probePage = [this](const std::string&, auto) { return pageReady(); },
                    .showError = [this](const std::string& text) { shown.push_back(text); },
                    .profile = appProfileFolder(data.path())}};

  // Gives each test a runtime folder of its own, so that nothing kept there is shared with the
  // desktop session or with another test.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  bool run(bool wait) { return window.run(std::string(kStart), wait); }
  clock::Duration elapsed() const { return clock.steadyNow() - t0; }
  std::string log() const { return files::readFile(events.path()).value_or(""); }
  // Counts places where the text occurs, not whole lines: "hwnd=1" would also be counted in
  // "hwnd=12". A test may therefore pass just the beginning of a message.
  std::size_t logged(std::string_view line) const {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  // Both times count from the start of the test, not from the call. Code that runs later adds
  // elapsed() itself, as in managerWindow(elapsed() + 3s, elapsed() + 10s).
  FakeWindow managerWindow(clock::Duration opensAfter, clock::Duration closesAfter) const {
    return {.title = "Corvel Manager", .opensAt = t0 + opensAfter, .closesAt = t0 + closesAfter};
  }
};

TEST_F(AppWindowTest, AnExistingWindowIsRaisedAndWaitedForOnlyWhenAsked) {
  // The window closes at 2100 ms: the test at 2000 ms still finds it and the one at 2500 ms is the
  // first to miss it, hence the 2500 ms below.
  const auto existing = windows.open(managerWindow(0s, 2100ms));
  EXPECT_FALSE(run(false));
  EXPECT_EQ(elapsed(), 0s);
  EXPECT_FALSE(run(true));
  // Tested every 500 ms until it has gone.
  EXPECT_EQ(elapsed(), 2500ms);
  // Both calls raise the window, the one that does not wait included.
  EXPECT_EQ(windows.activations(), (std::vector<Activation>{{existing, WindowShow::maximized},
                                                            {existing, WindowShow::maximized}}));
  EXPECT_TRUE(browser.starts.empty());
  EXPECT_EQ(logged("Existing Manager window activated: hwnd=" + std::to_string(existing)), 2u);
}

TEST_F(AppWindowTest, APageThatNeverAnswersIsShownAfterTwentyFiveSeconds) {
  pageReady = [] { return false; };
  EXPECT_FALSE(run(true));
  EXPECT_GE(elapsed(), 25s);
  // Allows one last step of 250 ms beyond the limit; the extra 1 ms lets exactly 25250 ms pass the
  // strict comparison.
  EXPECT_LT(elapsed(), 25250ms + 1ms);
  EXPECT_TRUE(browser.starts.empty());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "Не удалось запустить локальную страницу Corvel Manager.\n\nлокальная страница "
            "Manager не ответила за 25s");
  EXPECT_EQ(logged("Manager UI did not become ready before window start: локальная страница "
                   "Manager не ответила за 25s"),
            1u);
}

TEST_F(AppWindowTest, WhileAnotherCopyHoldsTheMutexItsWindowIsAwaitedForTwentySeconds) {
  // The test plays the other copy. `other` lives to the end of the test, so both runs below meet a
  // mutex that is already taken.
  auto other = platform::NamedMutex::acquire(windowMutexName());
  ASSERT_TRUE(other && !other->existed());

  // Opens within the 20 seconds that the first run is ready to wait, and is gone at 8 s, so the
  // second run finds no window and uses up its whole wait.
  const auto late = windows.open(managerWindow(5s, 8s));
  EXPECT_FALSE(run(true));
  EXPECT_EQ(windows.activations(), std::vector<Activation>({{late, WindowShow::maximized}}));
  EXPECT_EQ(logged("Manager window activated after mutex wait: hwnd=" + std::to_string(late)), 1u);
  EXPECT_GE(elapsed(), 8s);

  // The first run has already moved the clock past 8 s, so the second wait is measured from here
  // and not from t0.
  const auto waitedFrom = clock.steadyNow();
  EXPECT_FALSE(run(false));
  EXPECT_GE(clock.steadyNow() - waitedFrom, 20s);
  EXPECT_LT(clock.steadyNow() - waitedFrom, 20250ms + 1ms);
  EXPECT_EQ(logged("Manager window mutex exists, but no visible window was found"), 1u);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("Corvel Manager уже запускается, но окно не появилось.\n\n"));
  EXPECT_TRUE(browser.starts.empty());
}

TEST_F(AppWindowTest, OpensTheBrowserWatchesItsWindowAndClearsTheProfile) {
  const fs::path profile = appProfileFolder(data.path());
  // Stands for what an earlier run left in the profile; it must be gone by the time the browser
  // starts.
  fs::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "left-over").put('x');
  platform::WindowHandle opened = 0;
  browser.onStart = [&](const auto&) {
    // The profile is fresh and the mutex is held while the browser starts.
    struct stat info {};
    EXPECT_EQ(::stat(profile.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must admit the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(profile / "Default"));
    // Acquiring still gives a value when the mutex is taken; existed() is what tells that run()
    // holds it at this moment.
    auto second = platform::NamedMutex::acquire(windowMutexName());
    EXPECT_TRUE(second && second->existed());
    opened = windows.open(managerWindow(elapsed() + 3s, elapsed() + 10s));
  };

  // Read before run(), in nanoseconds since the clock's epoch. It equals the number in the launch
  // address only while the clock stands still between this reading and the one run() takes.
  const auto launch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
  EXPECT_TRUE(run(false));  // watched to its close all the same
  EXPECT_GE(elapsed(), 10s);
  ASSERT_EQ(browser.starts.size(), 1u);
  const auto& started = browser.starts[0];
  EXPECT_EQ(started.launchAddress,
            std::string(kStart) + "&launch=" + std::to_string(launch.count()));
  EXPECT_EQ(started.profile, profile);
  EXPECT_EQ(windows.activations(), std::vector<Activation>({{opened, WindowShow::maximized}}));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(browser.profileEnds, 2);  // before the start and after the close
  const std::string text = log();
  const auto starting = text.find("Manager application window starting: " + started.launchAddress +
                                  "; profile=" + profile.string());
  const auto open = text.find("Manager application window opened: hwnd=" + std::to_string(opened));
  const auto closed =
      text.find("Manager application window closed: hwnd=" + std::to_string(opened));
  // Each line must be found before the order is compared: npos is the largest value, so a missing
  // "closed" line would otherwise pass as coming last.
  EXPECT_NE(starting, std::string::npos) << text;
  EXPECT_NE(open, std::string::npos) << text;
  EXPECT_NE(closed, std::string::npos) << text;
  EXPECT_TRUE(starting < open && open < closed) << text;
  EXPECT_TRUE(shown.empty());
}

TEST_F(AppWindowTest, ALauncherThatEndsBeforeItsWindowShowsIsLoggedOnce) {
  // The launcher reports a clean end while there is no window yet. run() must go on looking, and
  // finds the window that opens 4 s later.
  browser.onStart = [&](const auto& ended) {
    ended("<nil>");
    windows.open(managerWindow(elapsed() + 4s, elapsed() + 5s));
  };
  EXPECT_TRUE(run(true));
  EXPECT_EQ(logged("Manager application launcher completed before window detection: <nil>"), 1u);
}

TEST_F(AppWindowTest, NoWindowWithinThirtySecondsIsShownWithTheEventLogsPath) {
  // Even a launcher that failed does not shorten the wait: the full 30 seconds pass before the
  // failure is shown.
  browser.onStart = [&](const auto& ended) { ended("exit code 1"); };
  EXPECT_FALSE(run(true));
  EXPECT_GE(elapsed(), 30s);
  EXPECT_LT(elapsed(), 30250ms + 1ms);
  EXPECT_EQ(logged("Manager application launcher completed before window detection: exit code 1"),
            1u);
  EXPECT_EQ(logged("Manager application window was not detected within 30 seconds"), 1u);
  // The profile's processes are ended before the start and again after the failed wait, though no
  // window was ever found.
  EXPECT_EQ(browser.profileEnds, 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "Не удалось открыть окно Corvel Manager.\n\nПодробности: " + events.path().string());
}

TEST_F(AppWindowTest, AMissingBrowserIsShownAndNothingStarts) {
  browser.program = fail(std::string(kBrowserNotFound), ErrorKind::notFound);
  EXPECT_FALSE(run(true));
  EXPECT_TRUE(browser.starts.empty());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "Не удалось открыть Corvel Manager.\n\nMicrosoft Edge не найден; "
            "установите или восстановите Microsoft Edge");
  EXPECT_EQ(logged("Manager Edge application host lookup failed: Microsoft Edge не найден"), 1u);
}

TEST_F(AppWindowTest, AHiddenOrForeignWindowIsNotTheManagersAndAStopEndsTheWatch) {
  // Each of these three fails one condition: visibility, class or title. Had run() taken one for
  // the manager's, it would have raised it and started no browser, which the count of starts below
  // would show.
  windows.open({.title = "Corvel Manager", .visible = false});
  windows.open({.title = "Corvel Manager", .className = "XTerm"});
  windows.open({.title = "Terminal"});
  std::stop_source stop;
  // Open at once and for an hour, so only the stop request can end the watch within the 4 s
  // checked below.
  browser.onStart = [&](const auto&) { windows.open(managerWindow(elapsed(), 1h)); };
  // Called as the clock sleeps, which lets the test act in the middle of run(). The stop comes at
  // 3 s or soon after, and the watch notices it at its next test of the window.
  clock.onSleep = [&](int) {
    if (elapsed() >= 3s) stop.request_stop();
  };
  EXPECT_TRUE(window.run(std::string(kStart), true, stop.get_token()));
  EXPECT_EQ(browser.starts.size(), 1u);
  EXPECT_LT(elapsed(), 4s);
  // A stop clears the profile just as a real close does.
  EXPECT_FALSE(fs::exists(appProfileFolder(data.path())));
}

TEST(ManagerWindowTest, TitleClassAndVisibilityDecide) {
  clock::SteppingClock clock;
  testing::FakeWindowSystem windows(clock);
  // A case that names no class takes the fake window's default, which has to pass as the browser's
  // for the first case to hold. In "Corvel Mana ger" the inner space alone breaks the match, as
  // only surrounding spaces are ignored.
  struct Case {
    FakeWindow window;
    bool manager;
  } cases[] = {
      {{.title = "Corvel Manager"}, true},
      {{.title = "  SCANLUME MANAGER — настройки ", .className = ""}, true},
      {{.title = "Corvel Manager", .className = "chromium-browser"}, true},
      {{.title = "Corvel Manager", .visible = false}, false},
      {{.title = "Corvel Mana ger"}, false},
      {{.title = "Corvel Manager", .className = "XTerm"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isManagerWindow(windows, windows.open(c.window)), c.manager) << c.window.title;
  }
  // The handle 0 stands for no window and must give false.
  EXPECT_FALSE(isManagerWindow(windows, 0));
}

TEST(ProcessWindowTest, RaisesTheFirstWindowOfTheProcessesWhateverItShows) {
  clock::SteppingClock clock;
  testing::FakeWindowSystem windows(clock);
  // Opened first and titled like the manager's, but owned by a process that is not asked for, so
  // it must be passed over.
  windows.open({.title = "Corvel Manager", .process = 7});
  const auto hidden = windows.open({.title = "", .className = "", .visible = false, .process = 42});
  windows.open({.title = "CeRHost", .process = 42});

  // These two come before the successful call because the list of activations only grows: it must
  // still be empty after them.
  EXPECT_FALSE(activateProcessWindow(windows, {}));
  EXPECT_FALSE(activateProcessWindow(windows, std::vector<pid_t>{99}));
  EXPECT_TRUE(windows.activations().empty());
  // Process 99 owns no window, so the search goes on to those of 42 and takes the hidden one,
  // which was opened before "CeRHost".
  EXPECT_TRUE(activateProcessWindow(windows, std::vector<pid_t>{99, 42}));
  EXPECT_EQ(windows.activations(), std::vector<Activation>({{hidden, WindowShow::restored}}));
}

}  // namespace
}  // namespace scanlume::manager
