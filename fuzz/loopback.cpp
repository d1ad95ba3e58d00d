/*
 * Gives fuzz targets both ends of a loopback TCP connection: connectLoopback dials a port,
 * Listener accepts on a port the kernel picked, and sendAllThenDrain plays one connection through
 * and closes its descriptor. Their polls go through waitFor, which aborts the run after ten
 * seconds without an event, so a peer that hangs fails like a broken invariant.
 */
#include "fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fuzz/check.h"

namespace scanlume::fuzz {
namespace {

constexpr int kHangMs = 10000;

// Whether `fd` is ready for `events`; false when `doneFd` became readable first.
bool waitFor(int fd, short events, const char* what, int doneFd = -1) {
  // Without doneFd only the first entry is polled and the second keeps its zero revents, so the
  // answer is true. An error or hang-up on fd also ends the wait, and the caller's next socket
  // call meets it.
  pollfd ready[2] = {{fd, events, 0}, {doneFd, POLLIN, 0}};
  int polled = 0;
  do {
    polled = ::poll(ready, doneFd >= 0 ? 2 : 1, kHangMs);
  } while (polled < 0 && errno == EINTR);
  require(polled != 0, what);
  return ready[1].revents == 0;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void sendAllThenDrain(int fd, std::string_view bytes, int doneFd) {
  while (!bytes.empty()) {
    if (!waitFor(fd, POLLOUT, "the peer takes the bytes within 10 seconds", doneFd)) break;
    // MSG_NOSIGNAL makes a peer that has closed an error here, not a SIGPIPE that kills the
    // process. Such a peer only ends the sending; its replies are still drained.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  // The replies are discarded, but read until the peer closes, the read fails or doneFd becomes
  // readable.
  for (;;) {
    if (!waitFor(fd, POLLIN, "the peer answers or closes within 10 seconds", doneFd)) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
  }
  // Both sides are done: closing with a reset leaves no TIME_WAIT behind, which thousands of
  // connections a second would otherwise pile up until no local port is left.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAddress(port);
  int connected =
      fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    // libFuzzer's timer signal: the connection goes on being made.
    waitFor(fd, POLLOUT, "a loopback connection within 10 seconds");
    // Writable only means that the connect has ended; SO_ERROR says how, and goes into errno for
    // the message below.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  if (connected != 0) {
    std::fprintf(stderr, "connect 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    require(false, "a loopback connection");
  }
  return fd;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into address.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  require(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(fd_, 16) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "a loopback listener");
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  ::close(fd_);
}

int Listener::accept() {
  waitFor(fd_, POLLIN, "a connection within 10 seconds");
  int fd = -1;
  do {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  require(fd >= 0, "an accepted connection");
  return fd;
}

}  // namespace scanlume::fuzz
