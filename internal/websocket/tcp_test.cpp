/*
 * Checks address resolution and the plain TCP connection against real loopback sockets. The first
 * two tests pass literals and host names to resolve() and look at the kind of the endpoints that
 * come back. The last one follows a connection through its life: dial, write, read, end of stream,
 * then a second dial to the same port once the listener is gone.
 */
#include "internal/websocket/tcp.h"

#include <gtest/gtest.h>

#include "internal/websocket/raw_server_test_support.h"

namespace scanlume::websocket {
namespace {

TEST(Endpoints, KnowTheKindOfTheirAddress) {
  const std::vector<std::pair<std::string, AddressKind>> cases = {
      {"127.0.0.1", AddressKind::loopback},
      {"127.8.9.10", AddressKind::loopback},
      {"::1", AddressKind::loopback},
      {"::ffff:127.0.0.1", AddressKind::loopback},
      {"0.0.0.0", AddressKind::unspecified},
      {"::", AddressKind::unspecified},
      {"::ffff:0.0.0.0", AddressKind::unspecified},
      {"224.0.0.1", AddressKind::multicast},
      {"239.255.255.250", AddressKind::multicast},
      {"ff02::1", AddressKind::multicast},
      {"10.0.0.5", AddressKind::ordinary},
      {"192.168.1.20", AddressKind::ordinary},
      {"169.254.1.1", AddressKind::ordinary},
      {"fe80::1", AddressKind::ordinary},
      {"::ffff:10.0.0.1", AddressKind::ordinary},
      {"223.255.255.255", AddressKind::ordinary},
  };
  for (const auto& [ip, kind] : cases) {
    SCOPED_TRACE(ip);
    auto endpoints = resolve(ip, "5900");
    ASSERT_TRUE(endpoints) << endpoints.error().message;
    ASSERT_EQ(endpoints->size(), 1u);
    EXPECT_EQ(endpoints->front().kind(), kind);
  }
}

TEST(Endpoints, HostNamesResolveToWhatTheyName) {
  auto endpoints = resolve("localhost", "5900");
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  for (const auto& endpoint : *endpoints) EXPECT_EQ(endpoint.kind(), AddressKind::loopback);
  auto missing = resolve("<nil>", "5900");
  ASSERT_FALSE(missing);
  // Only the front is compared: the reason behind it is the resolver's text and differs between
  // systems.
  EXPECT_TRUE(missing.error().message.starts_with("dial tcp: lookup <nil>: "))
      << missing.error().message;
}

TEST(TcpConnection, CarriesBytesAndReportsTheEndOfTheStream) {
  testing::RawServer server;
  const std::string port = std::to_string(server.port());
  auto connection = TcpConnection::dial("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_TRUE(connection) << connection.error().message;
  // The kernel completes the connect from the listen backlog, so dial returns before accept is
  // called and no second thread is needed.
  server.accept();
  ASSERT_TRUE(connection->writeAll("ping"));
  EXPECT_EQ(server.receive(4), "ping");
  server.send("pong");
  server.closePeer();
  char buffer[16];
  auto got = connection->readSome(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "pong");
  auto end = connection->readSome(buffer);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "EOF");

  server.closeListener();
  auto refused = TcpConnection::dial("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

}  // namespace
}  // namespace scanlume::websocket
