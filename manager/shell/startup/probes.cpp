#include "manager/shell/startup/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/httpclient/client.h"
#include "internal/netaddr/ip.h"
#include "manager/shell/web/page.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxPage = 2 * 1024 * 1024;

}  // namespace

bool probeManagerPage(const std::string& url, std::chrono::milliseconds timeout) {
  httpclient::Client client({.timeout = timeout, .followRedirects = false});
  httpclient::Request request;
  request.url = url;
  auto reply = httpclient::sendReadingAtMost(client, request, kMaxPage);
  return reply && reply->status == 200 && isManagerPage(reply->body);
}

unsigned portOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned port = 0;
  const char* end = address.data() + address.size();
  if (std::from_chars(address.data() + colon + 1, end, port).ptr != end || port > 65535) return 0;
  return port;
}

bool tcpReachable(std::string_view address, std::chrono::milliseconds timeout) {
  const unsigned port = portOf(address);
  std::string host(netaddr::splitHostPort(address).value_or(""));
  if (host == "localhost") host = "127.0.0.1";
  const auto ip = netaddr::parseIP(host);
  if (!ip || port == 0) return false;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (netaddr::isV4(*ip)) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v4.sin_addr, ip->data() + 12, 4);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v6.sin6_addr, ip->data(), 16);
    length = sizeof v6;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  if (!reached && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    reached = ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1 &&
              ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return reached;
}

}  // namespace scanlume::manager
