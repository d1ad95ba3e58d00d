/*
 * Takes one real sleeping process through a window's life: tracked, served, then killed.
 */
#include "internal/platform/process_windows.h"

#include <gtest/gtest.h>

#include "testing/support/program.h"

namespace scanlume::platform {
namespace {

TEST(ProcessWindowsTest, AProgramIsAWindowFromItsServedPageUntilItEnds) {
  testsupport::ProgramUnderTest browser(std::vector<std::string>{"/bin/sleep", "600"}, {});
  ProcessWindows windows;
  windows.track(browser.pid(), "/?v=1&launch=7", "Corvel Manager");
  const auto window = static_cast<WindowHandle>(browser.pid());

  // This target differs from the tracked one only in its launch number, which is enough to make no
  // window.
  windows.served("/?v=1&launch=6");
  EXPECT_TRUE(windows.topLevelWindows().empty());
  EXPECT_FALSE(windows.visible(window));

  windows.served("/?v=1&launch=7");
  EXPECT_EQ(windows.topLevelWindows(), std::vector<WindowHandle>{window});
  EXPECT_TRUE(windows.visible(window));
  EXPECT_EQ(windows.title(window), "Corvel Manager");
  EXPECT_EQ(windows.className(window), "");
  EXPECT_EQ(windows.owningProcess(window), browser.pid());

  // An ended child that has not been reaped still counts as running, so the checks below rely on
  // it being reaped by the time this returns.
  browser.kill();
  EXPECT_FALSE(windows.exists(window));
  EXPECT_TRUE(windows.topLevelWindows().empty());
  EXPECT_EQ(windows.title(window), "");
}

}  // namespace
}  // namespace scanlume::platform
