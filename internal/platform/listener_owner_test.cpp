/*
 * Takes a port in the test process itself, so the expected owner is known: its own pid and
 * executable name. A free port must then give a successful but empty answer, not an error.
 */
#include "internal/platform/listener_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/ports.h"

namespace scanlume::platform {
namespace {

TEST(ListenerOwner, FindsTheProcessThatListensAndNothingOnAFreePort) {
  testsupport::TakenPort taken;
  auto owner = tcpListenerOwner(taken.port());
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ((*owner)->pid, ::getpid());
  EXPECT_EQ((*owner)->programName,
            std::filesystem::read_symlink("/proc/self/exe").filename().string());

  auto none = tcpListenerOwner(testsupport::freeLoopbackPort());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace scanlume::platform
