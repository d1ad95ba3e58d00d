#include "testing/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace scanlume::testsupport {
namespace {

// A socket of the type bound to a port the system picked on the address; aborts when there is
// none.
int bindPicked(int type, in_addr_t host, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

int bindLoopback(std::uint16_t& port) {
  return bindPicked(SOCK_STREAM, INADDR_LOOPBACK, port);
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  std::uint16_t port = 0;
  ::close(bindLoopback(port));
  return port;
}

std::uint16_t freeUdpPort() {
  std::uint16_t port = 0;
  ::close(bindPicked(SOCK_DGRAM, INADDR_ANY, port));
  return port;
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
