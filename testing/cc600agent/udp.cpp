/*
 * Sends and receives single IPv4 datagrams over POSIX sockets. Sending opens a socket for each
 * call and binds it to the chosen source address, while a listener keeps one bound socket for its
 * lifetime. Failures to open, bind or send come back as errors, but receive gives none for a
 * failure as well as for a timeout.
 */
#include "testing/cc600agent/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/errors/system_error.h"

namespace scanlume::cc600agent {

namespace {

// inet_pton accepts dotted numbers only, so "localhost" gives none. The copy into a std::string
// supplies the closing zero that a string_view need not have.
std::optional<sockaddr_in> ipv4(std::string_view host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

}  // namespace

Result<void> sendDatagram(std::string_view source, std::string_view host, std::uint16_t port,
                          std::string_view bytes) {
  // Port 0 leaves the sending port to the system; only the address is fixed.
  auto from = ipv4(source, 0);
  auto to = ipv4(host, port);
  if (!from || !to) return fail("not an IPv4 address");
  sys::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*from), sizeof(*from)) != 0) {
    return fail(systemError("bind"));
  }
  if (::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
               sizeof(*to)) < 0) {
    return fail(systemError("sendto"));
  }
  return {};
}

Result<UdpListener> UdpListener::bind(std::string_view address, std::uint16_t port) {
  auto local = ipv4(address, port);
  if (!local) return fail("not an IPv4 address");
  sys::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError("socket"));
  socklen_t size = sizeof(*local);
  // getsockname overwrites local with the address really bound, so a request for port 0 still
  // yields the true port below.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&*local), &size) != 0) {
    return fail(systemError("bind"));
  }
  return UdpListener(std::move(fd), ntohs(local->sin_port));
}

std::optional<Datagram> UdpListener::receive(std::chrono::milliseconds wait) {
  pollfd watched{fd_.get(), POLLIN, 0};
  // A timeout gives 0 and an error a negative number. A negative wait would make poll block with
  // no limit.
  if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut.
  std::string bytes(65536, '\0');
  sockaddr_in from{};
  socklen_t size = sizeof(from);
  const ssize_t got = ::recvfrom(fd_.get(), bytes.data(), bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
  // Zero is not a failure: an empty datagram is returned with empty bytes.
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  return Datagram{text, std::move(bytes)};
}

}  // namespace scanlume::cc600agent
