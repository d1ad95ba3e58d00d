// The relay's /status listener as HTTP peers meet it on loopback.

#include "cmd/vnc-relay/status_server.h"

#include <gtest/gtest.h>

#include "cmd/vnc-relay/relay.h"
#include "internal/sys/tcp.h"

namespace scanlume::vncrelay {
namespace {

// The status code of the reply to a request written byte for byte.
std::string statusFor(std::uint16_t port, const std::string& request) {
  auto connection =
      sys::TcpStream::dial("127.0.0.1", std::to_string(port), std::chrono::seconds(60));
  // A failed dial or write returns its message in place of a code, so the failed comparison prints
  // the cause.
  if (!connection) return connection.error().message;
  if (auto sent = connection->writeAll(request); !sent) return sent.error().message;
  std::string reply;
  char buffer[512];
  // The status line is enough, so reading stops at the first line end.
  while (reply.find("\r\n") == std::string::npos) {
    auto got = connection->readSome(buffer);
    if (!got) break;
    reply.append(buffer, *got);
  }
  // "HTTP/1.1 200 OK"
  return reply.size() > 12 ? reply.substr(9, 3) : reply;
}

TEST(StatusServer, AnHttp11RequestWithoutHostIsABadRequest) {
  // Declared before the server and so destroyed after it, as the handler keeps a reference to the
  // relay.
  Relay relay(RelayOptions{});
  auto server = serveRelayStatus("127.0.0.1:0", relay);
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = (*server)->port();
  struct Case {
    std::string request;
    std::string status;
  };
  // HTTP/1.1 requires a Host header whatever the method; HTTP/1.0 does not, so the last request
  // gets 200 without one.
  for (const Case& c : {
           Case{"GET /status HTTP/1.1\r\n\r\n", "400"},
           Case{"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400"},
           Case{"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200"},
           Case{"GET /status HTTP/1.0\r\n\r\n", "200"},
       }) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(statusFor(port, c.request), c.status);
  }
}

}  // namespace
}  // namespace scanlume::vncrelay
