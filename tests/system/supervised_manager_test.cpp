// The desktop manager opened beside the service: at a moment when no manager core answers (the
// supervisor restarting its programs, or not yet running), it must not leave a core of its own
// on the port, or the supervisor's core could not listen and every price check would stop.

#include <signal.h>

#include <chrono>

#include "cmd/service/test_support.h"
#include "testing/support/eventually.h"
#include "tests/system/system_fixture.h"

namespace scanlume::system {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::kPatience;

class SupervisedManager : public SystemFixture {
 protected:
  // The service's programs answer: its core on the port, a price check found.
  bool serviceAnswers(pid_t supervisor) {
    return coreIsTheSupervisors(supervisor) && priceCheckAnswers();
  }
};

TEST_F(SupervisedManager, OpenedDuringARestartItWaitsForTheServicesCore) {
  ProgramUnderTest& supervisor = startService();
  ASSERT_TRUE(eventually([&] { return serviceAnswers(supervisor.pid()); }, kPatience, 50ms));
  EXPECT_EQ(restarts(), 0);

  // The moment of a restart, held: the supervisor has ended its programs and not yet started
  // them again.
  ASSERT_EQ(::kill(supervisor.pid(), SIGSTOP), 0);
  const auto ended = service::testing::runningChildrenOf(supervisor.pid());
  ASSERT_EQ(ended.size(), 3u);
  for (const auto& child : ended) ::kill(child.pid, SIGKILL);
  for (const auto& child : ended) {
    ASSERT_TRUE(eventually([&] { return service::testing::processGone(child.pid); }));
  }
  ProgramUnderTest& desktop = startManager();
  ASSERT_EQ(::kill(supervisor.pid(), SIGCONT), 0);

  ASSERT_TRUE(desktop.waitUntilListening(managerPort_));
  ASSERT_TRUE(eventually([&] { return serviceAnswers(supervisor.pid()); }, kPatience, 50ms));
  EXPECT_EQ(restarts(), 1);
  ASSERT_NO_FATAL_FAILURE(openPage());
  EXPECT_EQ(pageCoreStatus(), 200);
  EXPECT_TRUE(priceCheckAnswers());
}

TEST_F(SupervisedManager, OpenedBeforeTheServiceItsOwnCoreGivesWay) {
  ProgramUnderTest& desktop = startManager();
  ASSERT_TRUE(desktop.waitUntilListening(managerPort_));
  const std::optional<pid_t> own = coreListener();
  ASSERT_TRUE(own);
  endWithTheTest(*own);
  ASSERT_NO_FATAL_FAILURE(openPage());
  EXPECT_EQ(pageCoreStatus(), 200);

  ProgramUnderTest& supervisor = startService();
  ASSERT_TRUE(eventually([&] { return service::testing::processGone(*own); }));
  // Within one restart after it has gone: the supervisor's first core may have found the port
  // still taken.
  const long restartsBefore = restarts();
  ASSERT_TRUE(eventually([&] { return serviceAnswers(supervisor.pid()); }, kPatience, 50ms));
  EXPECT_LE(restarts(), restartsBefore + 1);
  // No core that could not listen took the page's token away from the one that does.
  EXPECT_EQ(pageCoreStatus(), 200);
  EXPECT_TRUE(priceCheckAnswers());
}

}  // namespace
}  // namespace scanlume::system
