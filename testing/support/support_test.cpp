#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "testing/support/child_test.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::testsupport {
namespace {

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::ofstream(dir.file("a/b/c")) << "x";
    TempDir other;
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Runs only as a child: reports the variable it was given, and fails when told to.
TEST(SupportChild, Reports) {
  std::cout << "given=[" << std::getenv("SUPPORT_TEST_VALUE") << "]\n";
  EXPECT_EQ(std::getenv("SUPPORT_TEST_FAIL"), nullptr);
}

TEST(ChildTest, RunsOneBodyWithItsEnvironment) {
  ASSERT_FALSE(isChild());
  ChildTest passing("SupportChild.Reports", {{"SUPPORT_TEST_VALUE", "one two"}});
  const auto passed = passing.wait();
  EXPECT_EQ(passed.exitCode, 0) << passed.output;
  EXPECT_EQ(reported(passed.output, "given"), "one two");

  ChildTest failing("SupportChild.Reports",
                    {{"SUPPORT_TEST_VALUE", "x"}, {"SUPPORT_TEST_FAIL", "1"}});
  EXPECT_EQ(failing.wait().exitCode, 1);
}

TEST(ChildTest, BodiesOfChildrenStayOutOfNormalRuns) {
  const auto* self = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < self->total_test_suite_count(); ++i) {
    const auto* suite = self->GetTestSuite(i);
    if (std::string_view(suite->name()) == "SupportChild") {
      EXPECT_EQ(suite->test_to_run_count(), 0);
    }
  }
}

TEST(Ports, ATakenPortListensAndAFreeOneIsNoOnes) {
  TakenPort taken;
  const std::uint16_t free = freeLoopbackPort();
  EXPECT_NE(free, taken.port());
  ProgramUnderTest waiting("/bin/true", {});
  EXPECT_TRUE(waiting.waitUntilListening(taken.port()));
}

TEST(ProgramUnderTest, EndsByItselfOrIsKilled) {
  ProgramUnderTest exits("/bin/false", {});
  EXPECT_EQ(exits.waitForExit(), 1);
  // A program that ends without listening is not waited for to the bound.
  ProgramUnderTest neverListens("/bin/true", {});
  EXPECT_FALSE(neverListens.waitUntilListening(freeLoopbackPort()));
  EXPECT_EQ(neverListens.waitForExit(), std::nullopt);
}

TEST(Eventually, WaitsForAnotherThreadAndLooksOnceMoreAtItsLimit) {
  std::atomic<bool> done = false;
  std::jthread other([&] { done = true; });
  EXPECT_TRUE(eventually([&] { return done.load(); }));

  // A poller held back past its limit still sees what holds by then.
  int looks = 0;
  EXPECT_TRUE(eventually([&] { return ++looks > 1; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(eventually([] { return false; }, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace scanlume::testsupport
