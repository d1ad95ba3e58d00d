/*
 * Checks the CSV parsing on literal text, then the opener against fake Windows tools and a fake
 * window system. The fake tools record the programs run, and the clock records pauses, so the
 * tests can compare exact sequences of commands and waits. The opener's three paths are covered:
 * starting with nothing running, raising an existing window, and replacing a copy that has none.
 * Process starts are asynchronous, so the tests poll for the expected running copies.
 */
#include "manager/tooling/wince/cerhost.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <thread>

#include "internal/platform/detached_start.h"
#include "manager/shell/window/app_window.h"
#include "testing/fakewindows/fake_windows.h"
#include "testing/fakewintools/fake_tools.h"
#include "testing/support/eventually.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;

TEST(TasklistProcessIds, ReadsTheRecordsOfTheImage) {
  struct Case {
    std::string name;
    std::string csv;
    std::vector<pid_t> ids;
  };
  // In the last case the doubled mark decodes to Ce"RHost.exe, which is a different name, while
  // the bare " CeRHost.exe " matches once trimmed. The INFO line has no comma, so it is a single
  // field and is skipped.
  const Case cases[] = {
      {"two copies",
       "\"CeRHost.exe\",\"4120\",\"Console\",\"1\",\"9,876 K\"\r\n"
       "\"cerhost.EXE\",\"77\",\"Console\",\"1\",\"1,024 K\"\r\n",
       {4120, 77}},
      {"nothing running", "INFO: No tasks are running which match the specified criteria.\r\n", {}},
      {"other images and short records",
       "\"notepad.exe\",\"10\",\"Console\",\"1\",\"1 K\"\n\"CeRHost.exe\"\n\n",
       {}},
      {"ids that are no 32-bit decimal are skipped",
       "\"CeRHost.exe\",\"12a\"\n\"CeRHost.exe\",\"-5\"\n\"CeRHost.exe\",\"99999999999\"\n"
       "\"CeRHost.exe\",\"\"\n\"CeRHost.exe\",\" 31 \"\n",
       {31}},
      {"a quotation mark inside a field", "\"Ce\"\"RHost.exe\",\"5\"\n CeRHost.exe ,6\n", {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tasklistProcessIds(c.csv, "CeRHost.exe"), c.ids);
  }
}

// Wall time for runs of the tools, while each pause the opener takes passes at once and is
// kept, so that a test sees it without waiting for it.
class PausesPassAtOnce final : public clock::Clock {
 public:
  clock::SystemTime now() const override { return clock::systemClock().now(); }
  clock::SteadyTime steadyNow() const override { return clock::systemClock().steadyNow(); }
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token) override {
    std::lock_guard lock(mu_);
    // Keeps the time left until the deadline, which is slightly less than the pause asked for
    // because some time has passed since it was computed.
    pauses_.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()));
    return true;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return clock::systemClock().waitUntil(lock, cv, deadline, stop, ready);
  }
  // Each pause rounded up to whole 50 ms, the time its computation took taken off.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> rounded;
    // For example 749 ms becomes 798 / 50 = 15 whole steps, so 750 ms; exactly 750 ms stays 750. A
    // delay of up to 49 ms is absorbed this way.
    for (auto pause : pauses_) rounded.push_back((pause + 49ms) / 50ms * 50ms);
    return rounded;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

class CeRHostOpenerTest : public ::testing::Test {
 protected:
  // A copy of CeRHost started before the manager asks, as the user or an earlier call left it.
  pid_t runningCopy() {
    auto pid = platform::startDetached({.program = program});
    EXPECT_TRUE(pid) << pid.error().message;
    platform::reapWhenEnded(*pid);
    // Waits until the fake tools report the copy, so that the opener's listing can find it.
    EXPECT_TRUE(testsupport::eventually([&] { return tools.running("CeRHost.exe").size() == 1; }));
    return *pid;
  }
  // Calls are recorded as the program name and its arguments joined by tabs, so this must match
  // the opener's arguments and their order.
  std::string tasklistCall() const {
    return "tasklist.exe\t/FI\tIMAGENAME eq CeRHost.exe\t/NH\t/FO\tCSV";
  }

  testing::FakeWindowsTools tools;
  std::filesystem::path program = testing::FakeWindowsTools::folder() / "CeRHost.exe";
  PausesPassAtOnce clock;
  testing::FakeWindowSystem windows{clock};
  // Declared after the clock and the window system because it keeps using both through references;
  // members are destroyed in reverse order, so it goes first.
  CeRHostOpener opener{
      clock, testing::FakeWindowsTools::folder(),
      [this](std::span<const pid_t> ids) { return activateProcessWindow(windows, ids); }};
};

TEST_F(CeRHostOpenerTest, StartsCeRHostWhenNoneRuns) {
  auto opened = opener.open(program);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, CeRHostOutcome::started);
  EXPECT_TRUE(testsupport::eventually([&] { return tools.running("CeRHost.exe").size() == 1; }));
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{tasklistCall(), "CeRHost.exe"}));
  // Nothing was ended, so the pause after ending is absent.
  EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{750ms}));
}

TEST_F(CeRHostOpenerTest, RaisesTheWindowOfTheRunningCopy) {
  const pid_t pid = runningCopy();
  // A window of another process, which must not be raised in place of the right one.
  windows.open({.title = "other", .process = pid + 1});
  // Hidden at first, to show that an invisible window still counts as one to raise.
  const auto window = windows.open({.title = "CeRHost", .visible = false, .process = pid});
  // The second call shows that raising leaves the copy running and can be repeated.
  for (int call = 0; call < 2; ++call) {
    auto opened = opener.open(program);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, CeRHostOutcome::activated);
  }
  EXPECT_EQ(windows.activations().size(), 2u);
  EXPECT_EQ(windows.activations()[0],
            (testing::Activation{window, platform::WindowShow::restored}));
  EXPECT_EQ(tools.running("CeRHost.exe"), std::vector<pid_t>{pid});
  // The first entry comes from runningCopy, not from the opener, which here runs nothing but the
  // two listings.
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"CeRHost.exe", tasklistCall(), tasklistCall()}));
  EXPECT_TRUE(clock.pauses().empty());
}

TEST_F(CeRHostOpenerTest, EndsAHungCopyWithoutAWindowAndStartsAnother) {
  // No window is opened for this process, which is what makes the opener take it as hung.
  const pid_t hung = runningCopy();
  auto opened = opener.open(program);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, CeRHostOutcome::started);
  // One running copy is not enough, as it could still be the old one; its id must differ too.
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto running = tools.running("CeRHost.exe");
    return running.size() == 1 && running[0] != hung;
  }));
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"CeRHost.exe", tasklistCall(),
                                      "taskkill.exe\t/PID\t" + std::to_string(hung) + "\t/T\t/F",
                                      "CeRHost.exe"}));
  // The first pause follows taskkill and the second follows the new start.
  EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{500ms, 750ms}));
}

TEST_F(CeRHostOpenerTest, StartFailureIsTheError) {
  // The folder does not exist, so the start itself fails and its error must come back, naming the
  // program.
  auto opened = opener.open(tools.state() / "missing" / "CeRHost.exe");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("CeRHost.exe"), std::string::npos);
}

}  // namespace
}  // namespace scanlume::manager
