#include "manager/shell/core/restart_wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "internal/clock/stepping_clock.h"
#include "internal/httpclient/dropping_peer_test_support.h"
#include "internal/platform/service_presence.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;
using testsupport::SilentPeer;

struct RestartWaitTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  httpclient::Client http;
  clock::SteppingClock clock;
  // The service's supervisor runs, as it restarts the services.
  RestartWait restarts{clock, RestartWait::kPatience, RestartWait::kPause, [] { return true; }};

  // Time the waiting took on the test's clock.
  clock::Duration waited() const { return clock.steadyNow() - clock::SteadyTime(); }
};

// The core is away (its port refuses, its last token still in the file) and comes back on the
// third pause with a new token: a read and a write both reach it, with the new token.
TEST_F(RestartWaitTest, ReadsAndWritesReachACoreThatComesBack) {
  std::make_unique<fakemanagercore::FakeCore>(dir.path()).reset();  // the ended core's token
  for (const std::string_view method : {"GET", "POST"}) {
    const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    CoreClient core(folder, address, http);
    std::unique_ptr<fakemanagercore::FakeCore> restarted;
    clock.onSleep = [&](int sleeps) {
      if (!restarted && sleeps % 3 == 0) {
        restarted = std::make_unique<fakemanagercore::FakeCore>(dir.path(), address);
      }
    };
    const json::Value body = json::Value::object({{"a", 1}});
    auto reply = restarts.core(core, method, "/api/headers", method == "GET" ? nullptr : &body);
    ASSERT_TRUE(reply) << method << ": " << reply.error().message;
    EXPECT_EQ(reply->find("method")->asString(), method);
    EXPECT_EQ(reply->find("headers")->find("x-corvel-manager-core-token")->asString(),
              restarted->token());
    EXPECT_EQ(restarted->calls(), 1) << method;
  }
  EXPECT_EQ(clock.sleeps(), 6);
  EXPECT_LT(waited(), RestartWait::kPatience);
}

// A connection that broke may have carried the call: a read goes again until the patience is
// spent and then gives the last failure; a write goes once. Neither goes again after a reply,
// whatever its status, nor after a time-out.
TEST_F(RestartWaitTest, OnlyReadsGoAgainAfterABrokenConnectionAndNothingAfterAReply) {
  std::make_unique<fakemanagercore::FakeCore>(dir.path()).reset();
  for (const auto ending : {SilentPeer::Ending::close, SilentPeer::Ending::reset}) {
    SilentPeer peer(ending);
    CoreClient core(folder, peer.address(), http);
    const json::Value body = json::Value::object({});
    auto written = restarts.core(core, "POST", "/api/config", &body);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrorKind::connectionLost)) << written.error().message;
    EXPECT_EQ(peer.taken(), 1);
    EXPECT_EQ(clock.sleeps(), 0);

    const clock::SteadyTime before = clock.steadyNow();
    auto read = restarts.core(core, "GET", "/api/config");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(ErrorKind::connectionLost)) << read.error().message;
    EXPECT_EQ(clock.steadyNow() - before, RestartWait::kPatience);
    EXPECT_EQ(peer.taken(), 2 + RestartWait::kPatience / RestartWait::kPause);
    clock = clock::SteppingClock();
  }

  fakemanagercore::FakeCore failing(dir.path());
  CoreClient core(folder, failing.address(), http);
  auto refused = restarts.core(core, "GET", "/api/fail?status=503&body=busy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "core HTTP 503: busy");
  EXPECT_EQ(failing.calls(), 1);

  auto timedOut = restarts.call(Resend::read, [&]() -> Result<void> {
    return fail("время ожидания истекло", ErrorKind::timeout);
  });
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(clock.sleeps(), 0);
}

// A core that ends while it works on a write has it, even when the client finds it gone and its
// port refusing a moment later: the write is not sent again when the core is back.
TEST_F(RestartWaitTest, AWriteACoreEndedUnderIsNotSentAgainWhenItIsBack) {
  std::make_unique<fakemanagercore::FakeCore>(dir.path()).reset();
  httpclient::testing::DroppingPeer peer(httpclient::testing::DroppingPeer::Afterwards::refuse);
  CoreClient core(folder, peer.address(), http);
  ASSERT_TRUE(core.exchange("GET", "/api/status"));  // the connection the write finds kept
  bool back = false;
  clock.onSleep = [&](int) {
    if (!std::exchange(back, true)) peer.listenAgain();
  };
  const json::Value body = json::Value::object({{"a", 1}});
  auto written = restarts.core(core, "POST", "/api/config", &body);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(ErrorKind::connectionLost)) << written.error().message;
  EXPECT_EQ(peer.arrivals(), 2);
  EXPECT_EQ(clock.sleeps(), 0);
}

// Only the service's supervisor restarts the services: without it a core that does not answer
// is down, and a call fails at once. The service's mark is the real one, held on the folder.
TEST_F(RestartWaitTest, WithoutTheServiceNothingIsWaitedFor) {
  std::make_unique<fakemanagercore::FakeCore>(dir.path()).reset();
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  CoreClient core(folder, address, http);
  for (const bool service : {false, true}) {
    auto mark = service ? platform::ServiceRunningMark::tryTake(dir.path())
                        : Result<std::optional<platform::ServiceRunningMark>>(std::nullopt);
    ASSERT_TRUE(mark);
    const RestartWait waits(clock, RestartWait::kPatience, RestartWait::kPause,
                            [&] { return platform::serviceRunning(dir.path()); });
    auto read = waits.core(core, "GET", "/api/config");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(ErrorKind::notConnected)) << read.error().message;
    EXPECT_EQ(waited(), service ? RestartWait::kPatience : clock::Duration()) << service;
  }
}

}  // namespace
}  // namespace scanlume::manager
