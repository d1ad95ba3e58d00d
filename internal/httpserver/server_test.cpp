#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "internal/httpserver/raw_client_test_support.h"

namespace scanlume::httpserver {
namespace {

using testing::RawConnection;

class ServerTest : public ::testing::Test {
 protected:
  void serve(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    auto server = Server::listen(options, std::move(handler));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
};

void echo(Request& request, ResponseWriter& w) {
  auto body = request.readAll(1 << 20);
  w.header().set("X-Path", request.path);
  w.header().set("X-Query", request.query("q"));
  w.header().set("X-Remote", request.remoteAddress);
  if (!body) {
    w.writeHeader(400);
    w.write(body.error().message);
    return;
  }
  w.write(*body);
}

TEST_F(ServerTest, AnswersWithLengthAndKeepsTheConnection) {
  serve(echo);
  RawConnection connection(port());
  ASSERT_TRUE(connection.send("GET /a%20b/c?q=x+y%21 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = connection.read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["x-path"], "/a b/c");
  EXPECT_EQ(first.headers["x-query"], "x y!");
  EXPECT_EQ(first.headers["content-length"], "0");
  EXPECT_TRUE(first.headers.count("date"));
  EXPECT_TRUE(first.headers["x-remote"].starts_with("127.0.0.1:"));

  ASSERT_TRUE(connection.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  auto second = connection.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "hello");
}

TEST_F(ServerTest, ReadsChunkedAndContinuedBodies) {
  serve(echo);
  RawConnection connection(port());
  ASSERT_TRUE(
      connection.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"));
  auto chunked = connection.read();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "abcdefg");

  // The body follows only once the server asked for it.
  ASSERT_TRUE(connection.send(
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = connection.read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(connection.send("xyz"));
  auto final = connection.read();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "xyz");
}

TEST_F(ServerTest, StreamsLargeBodiesInChunksAndHonoursADeclaredLength) {
  const std::string big(300000, 'z');
  serve([&](Request& request, ResponseWriter& w) {
    if (request.path == "/declared") w.header().set("Content-Length", std::to_string(big.size()));
    for (std::size_t at = 0; at < big.size(); at += 1000)
      w.write(std::string_view(big).substr(at, 1000));
  });
  RawConnection connection(port());
  connection.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto chunked = connection.read();
  EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked.body, big);
  connection.send("GET /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  auto declared = connection.read();
  EXPECT_EQ(declared.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(declared.body, big);
  connection.send("HEAD /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = connection.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(big.size()));
}

TEST_F(ServerTest, AHandlerThatThrowsGets500AndTheConnectionCloses) {
  serve([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto response = connection.read();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers["connection"], "close");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(ServerTest, RefusesOversizedHeadersAndBadRequests) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  serve(echo, options);
  auto large = testing::exchange(
      port(), "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(large.status, 431);
  auto bad = testing::exchange(port(), "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  auto garbage = testing::exchange(port(), "NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
}

TEST_F(ServerTest, ABodyThatDoesNotArriveInTimeFailsTheReadAndEndsTheConnection) {
  ServerOptions options;
  options.readTimeout = std::chrono::milliseconds(200);
  std::promise<std::string> seen;
  serve(
      [&](Request& request, ResponseWriter&) {
        auto body = request.readAll(100);
        seen.set_value(body ? "read" : body.error().message);
      },
      options);
  RawConnection connection(port());
  connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(seen.get_future().get(), "http: reading body: i/o timeout");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(ServerTest, HttpOneZeroWithoutLengthEndsWithTheConnection) {
  serve([](Request&, ResponseWriter& w) {
    w.write("part one ");
    w.flush();
    w.write("part two");
  });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.0\r\n\r\n");
  auto response = connection.read();
  EXPECT_EQ(response.body, "part one part two");
}

}  // namespace
}  // namespace scanlume::httpserver
