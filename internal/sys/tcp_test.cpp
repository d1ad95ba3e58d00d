/*
 * Tests address kinds, name lookup, dialling, reading, writing, closing and the choice of a free
 * port with real loopback sockets. The stream tests dial a listener, accept the other end and act
 * on it with raw socket calls. Both ends run in one thread: a dial completes against the listen
 * backlog before accept is called, and each send comes before the read that waits for it. Error
 * messages are compared as text, so their wording is under test too.
 */
#include "internal/sys/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/sys/ports.h"

namespace scanlume::sys {
namespace {

// A loopback listener whose one accepted connection the test drives.
class Listener {
 public:
  // The port in the address stays 0 for bind, so the kernel picks a free one; getsockname then
  // writes the real port into the same address and so must come after bind.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "listen: " << errnoText(errno);
    }
    // Stored, so port() still answers after close().
    port_ = ntohs(address.sin_port);
  }
  std::string port() const { return std::to_string(port_); }
  Fd accept() { return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  void close() { fd_.reset(); }

 private:
  Fd fd_;
  int port_ = 0;
};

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
  EXPECT_TRUE(missing.error().message.starts_with("dial tcp: lookup <nil>: "))
      << missing.error().message;
}

TEST(TcpStream, CarriesBytesAndReportsTheEndOfTheStream) {
  Listener listener;
  auto stream = TcpStream::dial("127.0.0.1", listener.port(), std::chrono::seconds(5));
  ASSERT_TRUE(stream) << stream.error().message;
  Fd peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(stream->writeAll("ping"));
  char buffer[16];
  // MSG_WAITALL waits for all four bytes, which TCP may deliver in pieces.
  ASSERT_EQ(::recv(peer.get(), buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(::send(peer.get(), "pong", 4, MSG_NOSIGNAL), 4);
  // Closing after the send lets the reader get "pong" first and the end of the stream on its next
  // read, as an error rather than a count of 0.
  peer.reset();
  auto got = stream->readSome(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "pong");
  auto end = stream->readSome(buffer);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "EOF");
  EXPECT_TRUE(end.error().is(ErrorKind::endOfStream));

  stream->close();
  auto late = stream->writeAll("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "write tcp 127.0.0.1:" + listener.port() + ": use of closed network connection");

  // Without the listening socket the kernel refuses the next connection to this port.
  listener.close();
  auto refused = TcpStream::dial("127.0.0.1", listener.port(), std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp 127.0.0.1:" + listener.port() + ": connect: connection refused");
}

TEST(TcpStream, AWriterThatCannotSendGivesUpAfterTheWriteTimeout) {
  Listener listener;
  auto stream = TcpStream::dial("127.0.0.1", listener.port(), std::chrono::seconds(5));
  ASSERT_TRUE(stream) << stream.error().message;
  // Must stay open to the end of the test: with the peer closed, the writes would fail for another
  // reason than the timeout.
  Fd peer = listener.accept();  // never reads
  stream->setWriteTimeout(std::chrono::milliseconds(50));
  const std::string chunk(1 << 20, 'x');
  Result<void> sent;
  // Offers up to 256 MiB, far more than the socket buffers are expected to hold, and stops at the
  // first failed write.
  for (int i = 0; i < 256 && sent; ++i) sent = stream->writeAll(chunk);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrorKind::timeout)) << sent.error().message;
  EXPECT_TRUE(sent.error().message.ends_with(": i/o timeout")) << sent.error().message;
}

TEST(FreeLoopbackPort, IsOneAListenerCanTake) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_NE(*port, 0);
  // SO_REUSEADDR is not set, so bind fails if the port is still held by another socket.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << errnoText(errno);
}

}  // namespace
}  // namespace scanlume::sys
