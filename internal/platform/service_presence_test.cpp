#include "internal/platform/service_presence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testing/support/temp_dir.h"

extern char** environ;

namespace scanlume::platform {
namespace {

TEST(ServicePresence, RunsWhileTheMarkIsHeldAndNotAfterwardsThoughItsChildrenRun) {
  testsupport::TempDir data;
  EXPECT_FALSE(serviceRunning(data.path()));
  pid_t child = -1;
  {
    auto mark = ServiceRunningMark::tryTake(data.path());
    ASSERT_TRUE(mark) << mark.error().message;
    ASSERT_TRUE(mark->has_value());
    EXPECT_TRUE(serviceRunning(data.path()));
    // Looks leave the mark alone; a second supervisor does not get it.
    EXPECT_TRUE(serviceRunning(data.path()));
    auto second = ServiceRunningMark::tryTake(data.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // A program started meanwhile, as the supervisor starts its children, does not hold it.
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  }
  EXPECT_FALSE(serviceRunning(data.path()));
  auto next = ServiceRunningMark::tryTake(data.path());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ServicePresence, AMarkThatCannotBeMadeIsTheError) {
  testsupport::TempDir data;
  EXPECT_FALSE(ServiceRunningMark::tryTake(data.path() / "missing"));
  EXPECT_FALSE(serviceRunning(data.path() / "missing"));
}

}  // namespace
}  // namespace scanlume::platform
