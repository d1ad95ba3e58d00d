#include "internal/sys/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/sys/fd.h"
#include "internal/sys/tcp.h"

namespace scanlume::sys {

Result<std::uint16_t> freeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errnoText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return fail("bind: " + errnoText(errno));
  }
  // bind leaves the port in `address` at 0; getsockname overwrites it with the assigned one, in
  // network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail("getsockname: " + errnoText(errno));
  }
  return ntohs(address.sin_port);
}

}  // namespace scanlume::sys
