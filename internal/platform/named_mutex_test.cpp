/*
 * Points XDG_RUNTIME_DIR at a temporary folder during each test, which keeps the lock files apart
 * from those of a real session. The tests cover contention and a symbolic link at the lock path.
 */
#include "internal/platform/named_mutex.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

struct NamedMutexTest : ::testing::Test {
  testsupport::TempDir runtime;
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
};

TEST_F(NamedMutexTest, ASecondTakerLearnsItExistsUntilTheHolderLetsGo) {
  {
    auto first = NamedMutex::acquire("Corvel.Test.Window");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->existed());
    EXPECT_EQ(NamedMutex::pathOf("Corvel.Test.Window").parent_path(), runtime.path());

    // An flock belongs to the open file, not the process, so a second open here conflicts just as
    // another process would.
    auto second = NamedMutex::acquire("Corvel.Test.Window");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->existed());
    auto otherName = NamedMutex::acquire("Corvel.Test.Other");
    ASSERT_TRUE(otherName);
    EXPECT_FALSE(otherName->existed());
  }
  // Leaving the block destroyed the first holder and so released its lock, though the file is
  // still there.
  auto again = NamedMutex::acquire("Corvel.Test.Window");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->existed());
}

TEST_F(NamedMutexTest, ALinkInPlaceOfTheLockFileIsRefused) {
  const auto target = runtime.path() / "elsewhere";
  std::filesystem::create_symlink(target, NamedMutex::pathOf("Corvel.Test.Window"));
  auto taken = NamedMutex::acquire("Corvel.Test.Window");
  ASSERT_FALSE(taken);
  // The link dangles, so an open that followed it would have created the target.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace scanlume::platform
