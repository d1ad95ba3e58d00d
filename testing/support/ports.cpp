#include "testing/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace scanlume::testsupport {
namespace {

// A socket of the type bound to the port on the address, or -1 when the port is taken.
int bindTo(int type, in_addr_t host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket of the type bound to a port the system picked on the address; aborts when there is
// none.
int bindPicked(int type, in_addr_t host, std::uint16_t& port) {
  const int fd = bindTo(type, host, 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

int bindLoopback(std::uint16_t& port) {
  return bindPicked(SOCK_STREAM, INADDR_LOOPBACK, port);
}

// The first port the system hands out by itself, to outgoing calls and to binds of port 0.
std::uint16_t firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  return range >> first && first > 0 && first < 65536 ? static_cast<std::uint16_t>(first) : 32768;
}

// A port that was free a moment ago and that the system itself never hands out: a port from the
// system's own range is released only to be taken again at once by some other test's outgoing
// call, and the program meant to listen on it then fails with "address already in use".
// Ports are drawn at random so that parallel test programs rarely draw the same one; each draw
// is bound once to see that it is free.
std::uint16_t freePortBelowTheSystemsRange(int type, in_addr_t host) {
  constexpr unsigned kLowest = 10000;
  const unsigned end = firstEphemeralPort();
  if (end <= kLowest + 1000) {  // a system that hands out nearly every port: take one of its own
    std::uint16_t port = 0;
    ::close(bindPicked(type, host, port));
    return port;
  }
  std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(kLowest, end - 1);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(draw));
    const int fd = bindTo(type, host, port);
    if (fd < 0) continue;
    ::close(fd);
    return port;
  }
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  return freePortBelowTheSystemsRange(SOCK_STREAM, INADDR_LOOPBACK);
}

std::uint16_t freeUdpPort() {
  return freePortBelowTheSystemsRange(SOCK_DGRAM, INADDR_ANY);
}

TakenPort::TakenPort() {
  fd_ = bindLoopback(port_);
  if (::listen(fd_, 1) != 0) std::abort();
}

TakenPort::~TakenPort() {
  ::close(fd_);
}

SilentPeer::SilentPeer(Ending ending) : fd_(bindLoopback(port_)) {
  if (ending == Ending::refuse) return;
  if (::listen(fd_, 16) != 0) std::abort();
  taker_ = std::jthread([this, ending] {
    for (;;) {
      const int call = ::accept(fd_, nullptr, nullptr);
      if (call < 0) return;  // shut down
      ++taken_;
      char request[4096];
      (void)::recv(call, request, sizeof request, 0);
      if (ending == Ending::reset) {
        const linger abrupt{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(call, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
      }
      ::close(call);
    }
  });
}

SilentPeer::~SilentPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  taker_ = {};
  ::close(fd_);
}

std::string SilentPeer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace scanlume::testsupport
