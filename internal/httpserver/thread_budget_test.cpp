// A server whose process has spent its thread budget (on other work, as the relay's sessions
// do) refuses what needs a new thread and serves on.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "testing/support/eventually.h"

namespace scanlume::httpserver {
namespace {

using testing::RawConnection;
using testing::RawRequest;

// Starts real threads until told that the budget is spent; then every start fails as the
// system's would.
class ThreadBudget {
 public:
  void spend() { spent_ = true; }
  sync::ThreadStarter starter() {
    return [this](sync::ThreadBody body) -> Result<std::jthread> {
      if (spent_) return fail("cannot start a thread: Resource temporarily unavailable");
      return sync::startThread(std::move(body));
    };
  }

 private:
  std::atomic<bool> spent_{false};
};

testing::RawResponse get(std::uint16_t port, std::string target) {
  return testing::exchange(port, testing::requestBytes(RawRequest{.target = std::move(target)}));
}

TEST(ThreadBudget, AWorkerThatCannotStartAnswers503AndTheServerServesOn) {
  ThreadBudget budget;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  ServerOptions options;
  options.startThread = budget.starter();
  auto server = Server::listen(options, [&](Request& request, ResponseWriter& w) {
    if (request.path == "/block") {
      blocking.set_value();
      released.wait();
    }
    w.write("ok");
  });
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE((*server)->start());
  const std::uint16_t port = (*server)->port();

  // The one worker there is stays busy, and no other can start.
  RawConnection held(port);
  ASSERT_TRUE(held.send(testing::requestBytes(RawRequest{.target = "/block"})));
  blocking.get_future().wait();
  budget.spend();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port, "/fast").status, 503);

  release.set_value();
  EXPECT_EQ(held.read().status, 200);
  // Once idle, the worker that finished serves the next requests, with the budget still spent.
  // It may still wait a moment on the connection it just served, and a new one meanwhile finds
  // no worker: each request is answered in the end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(testsupport::eventually([&] { return get(port, "/fast").status == 200; })) << i;
  }
}

TEST(ThreadBudget, AServerWhoseOwnThreadsCannotStartFailsToStart) {
  // No I/O thread, or an I/O thread but no deadline sweep.
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    auto left = std::make_shared<std::atomic<int>>(allowed);
    ServerOptions options;
    options.ioThreads = 1;
    options.startThread = [left](sync::ThreadBody body) -> Result<std::jthread> {
      if (left->fetch_sub(1) <= 0)
        return fail("cannot start a thread: Resource temporarily unavailable");
      return sync::startThread(std::move(body));
    };
    auto server = Server::listen(options, [](Request&, ResponseWriter& w) { w.write("ok"); });
    ASSERT_TRUE(server) << server.error().message;
    auto started = (*server)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "http server: cannot start a thread: Resource temporarily unavailable");
    auto served = (*server)->serve();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message, started.error().message);
    // Nothing answers on the port.
    EXPECT_FALSE(get((*server)->port(), "/").ok);
  }
}

}  // namespace
}  // namespace scanlume::httpserver
