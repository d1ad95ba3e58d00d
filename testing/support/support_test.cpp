#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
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
  EXPECT_TRUE(listensOn(::getpid(), taken.port()));
  EXPECT_FALSE(listensOn(::getpid(), free));
}

// A port from the system's own range may be handed to another program's outgoing call the moment
// it is released, before the program under test listens on it.
TEST(Ports, FreePortsAreNeverOnesTheSystemHandsOutItself) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  ASSERT_TRUE(range >> first);
  if (first <= 11000) GTEST_SKIP() << "the system hands out nearly every port";
  for (int draw = 0; draw < 20; ++draw) {
    EXPECT_LT(freeLoopbackPort(), first);
    EXPECT_LT(freeUdpPort(), first);
  }
}

// Runs only as a child: listens on the loopback port it is given until it is killed.
TEST(SupportChild, Listens) {
  TakenPort ignored;  // a socket of its own on another port, which must not count
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(std::atoi(std::getenv("SUPPORT_TEST_PORT")));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  for (;;) ::pause();
}

// Ready means a listener of the program's own: not one of another process on its port.
TEST(ProgramUnderTest, IsReadyOnlyOnceItListensItself) {
  TakenPort taken;
  ProgramUnderTest sleeping(std::vector<std::string>{"/bin/sleep", "60"}, environmentWith({}));
  EXPECT_FALSE(listensOn(sleeping.pid(), taken.port()));

  const std::uint16_t port = freeLoopbackPort();
  ProgramUnderTest listening(
      std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=SupportChild.Listens"},
      environmentWith(
          {{std::string(kChildVariable), "1"}, {"SUPPORT_TEST_PORT", std::to_string(port)}}));
  EXPECT_TRUE(listening.waitUntilListening(port));
  EXPECT_FALSE(listening.hasEnded());
}

TEST(ProgramUnderTest, EndsByItselfOrIsKilled) {
  ProgramUnderTest exits("/bin/false", {});
  EXPECT_EQ(exits.waitForExit(), 1);
  // A program that ends without listening is not waited for to the bound.
  ProgramUnderTest neverListens("/bin/true", {});
  EXPECT_FALSE(neverListens.waitUntilListening(freeLoopbackPort()));
  EXPECT_EQ(neverListens.waitForExit(), 0);
  ProgramUnderTest killed(std::vector<std::string>{"/bin/sleep", "60"}, environmentWith({}));
  killed.kill();
  EXPECT_TRUE(killed.endedBySignal());
  EXPECT_EQ(killed.waitForExit(), std::nullopt);
}

TEST(ProgramUnderTest, EnvironmentIsTheTestsWithChangesOver) {
  ::setenv("SUPPORT_TEST_KEPT", "kept", 1);
  ::setenv("SUPPORT_TEST_REPLACED", "old", 1);
  ::setenv("SUPPORT_TEST_REMOVED", "gone", 1);
  const std::vector<std::string> environment =
      environmentWith({{"SUPPORT_TEST_REPLACED", "new"}}, {"SUPPORT_TEST_REMOVED"});
  ::unsetenv("SUPPORT_TEST_KEPT");
  ::unsetenv("SUPPORT_TEST_REPLACED");
  ::unsetenv("SUPPORT_TEST_REMOVED");
  auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(
        environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  };
  EXPECT_EQ(count("SUPPORT_TEST_KEPT=kept"), 1);
  EXPECT_EQ(count("SUPPORT_TEST_REPLACED="), 1);
  EXPECT_EQ(count("SUPPORT_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count("SUPPORT_TEST_REMOVED="), 0);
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
