// What a handler learns of its client: a stop once the client has gone, none while it stays.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "testing/support/eventually.h"

namespace scanlume::httpserver {
namespace {

using testing::RawConnection;

// /wait waits for its client to go and notes whether it did; /reply answers at once with its
// body's size and whether its client counted as gone. Both ask before they read the body.
class ClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::listen({.address = "127.0.0.1:0"}, [this](Request& request,
                                                                    ResponseWriter& w) {
      const std::stop_token gone = request.clientGone();
      auto body = request.readAll(1 << 20);
      if (request.path == "/reply") {
        w.write(std::to_string(body ? body->size() : 0) + (gone.stop_requested() ? " gone" : ""));
        return;
      }
      ++waiting_;
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      never.wait_for(lock, gone, testsupport::kPatience, [] { return false; });
      stopped_ = gone.stop_requested();
    });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> waiting_ = 0;
  std::atomic<bool> stopped_ = false;
};

TEST_F(ClientGoneTest, AWaitingHandlerIsStoppedOnceItsClientHasGone) {
  const std::string body(256 * 1024, 'b');
  struct Case {
    std::string name;
    std::string request;
    bool serverStops;  // the server's stop ends the connection instead of the client
  };
  const std::vector<Case> cases = {
      {"client closes", "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n", false},
      // The body still arriving when the handler asks is not taken for the client's end.
      {"client closes after a body",
       "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       false},
      // Last: it ends the server.
      {"server stops", "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting_ = 0;
    stopped_ = false;
    auto connection = std::make_unique<RawConnection>(server_->port());
    ASSERT_TRUE(connection->send(c.request));
    ASSERT_TRUE(testsupport::eventually([&] { return waiting_ == 1; }));
    if (c.serverStops) {
      server_->stop();
    } else {
      connection.reset();
    }
    EXPECT_TRUE(testsupport::eventually([&] { return stopped_.load(); }));
  }
}

TEST_F(ClientGoneTest, AClientThatStaysIsNotTakenForGoneAndKeepsItsConnection) {
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.send("GET /reply HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(connection.read().body, "0");
  // The next requests already waiting when a handler asks are the client's, not its end.
  ASSERT_TRUE(
      connection.send("GET /reply HTTP/1.1\r\nHost: h\r\n\r\n"
                      "POST /reply HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(connection.read().body, "0");
  EXPECT_EQ(connection.read().body, "3");
  ASSERT_TRUE(connection.send("GET /reply HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto last = connection.read();
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.body, "0");
}

}  // namespace
}  // namespace scanlume::httpserver
