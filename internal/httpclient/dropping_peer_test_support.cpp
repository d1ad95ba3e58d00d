/*
 * Runs a small blocking HTTP server on its own thread, one connection at a time, so that a test
 * can watch a client lose a kept-alive connection under a request. The constructor and listenAgain
 * open the listener and start serve, which accepts, reads through readRequest and replies with a
 * fixed answer. The test thread and the server share listener_ and connection_ as atomics. Whoever
 * exchanges listener_ for -1 has the duty to close it, and the destructor uses both to wake a
 * blocked server before joining it.
 */
#include "internal/httpclient/dropping_peer_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "testing/support/ports.h"

namespace scanlume::httpclient::testing {

namespace {

// Names no "Connection: close", so the client may keep the connection for its next request; the
// length of 2 must match the "{}" body.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

int listenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets listenAgain bind the same port while connections of the first listener still linger in
  // the system.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    std::abort();
  }
  return fd;
}

// The length the request's header names for its body; 0 without one.
std::size_t contentLength(std::string_view head) {
  // The leading line end ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it. strtoul then skips the blanks and stops at the next line end.
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + kName.size(), nullptr, 10);
}

void answer(int connection) {
  (void)::send(connection, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
}

}  // namespace

DroppingPeer::DroppingPeer(Afterwards afterwards)
    : port_(testsupport::freeLoopbackPort()), afterwards_(afterwards) {
  listener_ = listenOn(port_);
  // The descriptor is passed by value, because the destructor may already have set listener_ to -1
  // when the thread starts.
  server_ = std::jthread([this, listener = listener_.load()] { serve(listener, true); });
}

DroppingPeer::~DroppingPeer() {
  const int listener = listener_.exchange(-1);
  if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
  // A connection the client keeps idle would hold the server in its read.
  if (const int connection = connection_.load(); connection >= 0) {
    ::shutdown(connection, SHUT_RDWR);
  }
  // Assigning an empty jthread joins the server. The listener is closed only after that, so its
  // number cannot be reused while accept4 still waits on it.
  server_ = {};
  if (listener >= 0) ::close(listener);
}

std::string DroppingPeer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// The join blocks until the first serve has returned, which under Afterwards::refuse happens after
// the second request is read.
void DroppingPeer::listenAgain() {
  server_ = {};  // the first server has ended: it stopped listening before its close
  listener_ = listenOn(port_);
  server_ = std::jthread([this, listener = listener_.load()] { serve(listener, false); });
}

bool DroppingPeer::readRequest(int connection) {
  std::string received;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  // With the head ending at 60 and a Content-Length of 3, reading goes on until 67 bytes are
  // there: 60, the 4 of the blank line and the body.
  while (headEnd == std::string::npos ||
         received.size() < headEnd + 4 + contentLength(received.substr(0, headEnd))) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
    if (headEnd == std::string::npos) headEnd = received.find("\r\n\r\n");
  }
  ++arrivals_;
  return true;
}

void DroppingPeer::serve(int listener, bool dropSecond) {
  for (bool first = true;; first = false) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;  // shut down
    connection_ = connection;
    struct Closing {
      std::atomic<int>& current;
      int fd;
      ~Closing() {
        // Cleared before the close, so connection_ does not go on naming a closed descriptor.
        current = -1;
        ::close(fd);
      }
    } closing{connection_, connection};
    if (first && dropSecond) {
      if (readRequest(connection)) answer(connection);
      // False when the client ends the connection without a second request; the loop then goes on
      // to answer later connections.
      const bool read = readRequest(connection);
      // Refused from here on: the listener is gone before the connection closes.
      if (read && afterwards_ == Afterwards::refuse) {
        if (const int gone = listener_.exchange(-1); gone >= 0) ::close(gone);
        return;
      }
      continue;
    }
    while (readRequest(connection)) answer(connection);
  }
}

}  // namespace scanlume::httpclient::testing
