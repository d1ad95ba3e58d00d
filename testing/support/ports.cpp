#include "testing/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace scanlume::testsupport
