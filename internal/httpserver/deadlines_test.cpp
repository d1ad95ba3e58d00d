// The server's deadlines, with short values set through its options: each one ends the
// connection it guards, and connections reaching them in bulk leave the server answering.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "testing/support/eventually.h"

namespace scanlume::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// A loaded machine running the sanitizers can take seconds to serve and to end hundreds of
// connections, so the clients here wait as long as a test waits for anything. Every deadline is
// longer still except those a test shortens, so that only the one under test can end a
// connection before the client's read limit.
ServerOptions longDeadlines() {
  ServerOptions options;
  options.headerTimeout = 10min;
  options.readTimeout = 10min;
  options.writeTimeout = 10min;
  options.idleTimeout = 10min;
  options.lingerTimeout = 10min;
  return options;
}

// "/ok" answers "ok"; "/endless" writes until a write fails, then counts the failure.
class DeadlineServer {
 public:
  explicit DeadlineServer(ServerOptions options) {
    auto server = Server::listen(options, [this](Request& request, ResponseWriter& w) {
      if (request.path != "/endless") {
        w.write("ok");
        return;
      }
      const std::string piece(64 * 1024, 'e');
      while (w.write(piece)) {
      }
      std::lock_guard lock(mutex_);
      ++failedWrites_;
      changed_.notify_all();
    });
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return;
    server_ = std::move(*server);
    server_->start();
  }

  std::uint16_t port() const { return server_->port(); }

  // True once `count` endless replies in all have failed to write, within a generous bound.
  bool waitForFailedWrites(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testsupport::kPatience, [&] { return failedWrites_ >= count; });
  }

  // A GET of "/ok" on a new connection answers 200 "ok".
  bool answers() {
    RawConnection connection(port());
    connection.setReadLimit(testsupport::kPatience);
    if (!connection.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    auto response = connection.read();
    return response.ok && response.status == 200 && response.body == "ok";
  }

 private:
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int failedWrites_ = 0;
};

// What a client does to make the server wait on one deadline.
enum class Stall { header, idle, write, linger };

std::unique_ptr<RawConnection> stallOn(Stall stall, std::uint16_t port) {
  auto connection = std::make_unique<RawConnection>(port);
  connection->setReadLimit(testsupport::kPatience);
  switch (stall) {
    case Stall::header:
      connection->send("GET /ok HTTP/1.1\r\nHost: h\r\nX-Half: ");
      break;
    case Stall::idle:
      connection->send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(connection->read().status, 200);
      break;
    case Stall::write:
      // The reply has no end; the socket buffers fill and the server's write waits.
      connection->send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
      break;
    case Stall::linger:
      // The reply comes before the body, so the server drains what follows before it closes.
      connection->send("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nabc");
      EXPECT_EQ(connection->read().status, 200);
      break;
  }
  return connection;
}

TEST(ServerDeadlines, EachDeadlineClosesTheConnectionItGuards) {
  struct Case {
    const char* name;
    Stall stall;
    std::chrono::milliseconds ServerOptions::*deadline;
  } cases[] = {
      {"a client that stops inside its headers", Stall::header, &ServerOptions::headerTimeout},
      {"a kept-alive connection left idle", Stall::idle, &ServerOptions::idleTimeout},
      {"a client that stops reading a large reply", Stall::write, &ServerOptions::writeTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = longDeadlines();
    options.*c.deadline = 200ms;
    DeadlineServer server(options);
    auto connection = stallOn(c.stall, server.port());
    if (c.stall == Stall::write) {
      ASSERT_TRUE(server.waitForFailedWrites(1));
    }
    // The reply's bytes the server had sent come first; then the connection has ended.
    EXPECT_TRUE(connection->closedByPeer());
    EXPECT_TRUE(server.answers());
  }
}

TEST(ServerDeadlines, ConnectionsReachingEveryDeadlineOverAndOverLeaveTheServerAnswering) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 300ms;
  options.writeTimeout = 1s;
  options.lingerTimeout = 300ms;
  options.ioThreads = 4;
  DeadlineServer server(options);

  // Requests served all through the rounds, each on a new connection. On a machine busy
  // enough to stall the server past a deadline this short, a request can rightly be cut off;
  // a second try on a new connection must then be answered.
  std::atomic<int> served = 0;
  std::atomic<int> unanswered = 0;
  std::jthread requests([&](std::stop_token stop) {
    constexpr int kMaxRequests = 2000;
    for (int i = 0; i < kMaxRequests && !stop.stop_requested(); ++i) {
      (server.answers() || server.answers() ? served : unanswered)++;
    }
  });

  constexpr int kRounds = 3;
  constexpr int kPerDeadline = 150;
  constexpr int kWriteStalls = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawConnection>> closing;
    std::vector<std::unique_ptr<RawConnection>> lingering;
    for (int i = 0; i < kPerDeadline; ++i) {
      closing.push_back(stallOn(Stall::header, server.port()));
      closing.push_back(stallOn(Stall::idle, server.port()));
      lingering.push_back(stallOn(Stall::linger, server.port()));
    }
    for (int i = 0; i < kWriteStalls; ++i) closing.push_back(stallOn(Stall::write, server.port()));
    // An endless reply read before its write deadline has passed goes on as long as it is read:
    // its connection ends only once the server has given up writing to it.
    ASSERT_TRUE(server.waitForFailedWrites(kWriteStalls * (round + 1)));
    // A lingering connection shows nothing to its client when it ends: the server has
    // already shut down its side. The others end within the client's read limit.
    for (auto& connection : closing) ASSERT_TRUE(connection->closedByPeer());
  }
  requests.request_stop();
  requests.join();
  EXPECT_GT(served, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(server.answers());
}

}  // namespace
}  // namespace scanlume::httpserver
