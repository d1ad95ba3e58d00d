#include "internal/pgwire/socket.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/errors/system_error.h"
#include "internal/netaddr/ip.h"

namespace scanlume::pgwire {
namespace {

using Clock = std::chrono::steady_clock;

// The system's text in lower case, as the rest of a connection error reads.
std::string errnoText(int code) {
  std::string text = systemMessage(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Milliseconds left for poll(), rounded up so a wait never ends before the deadline; -1 waits
// without limit.
int pollTimeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
}

// Polls one descriptor; 1 when ready, 0 when the deadline passed, -1 with errno on failure.
int pollUntil(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return 0;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

Result<Socket> Socket::connect(const std::string& host, int port,
                               std::chrono::nanoseconds timeout) {
  const std::string address = netaddr::joinHostPort(host, std::to_string(port));
  const std::string context = "dial tcp " + address;
  if (port < 1 || port > 65535) return fail(context + ": invalid port");

  const Deadline deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host means this machine, as in the usual "host:port" dialing convention.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int code = ::getaddrinfo(node, service.c_str(), &hints, &found); code != 0) {
    std::string cause = code == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(code);
    return fail(fmt::format("dial tcp: lookup {}: {}", host, cause));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  std::string lastCause = "no address";
  for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      candidate->ai_protocol);
    if (fd < 0) {
      lastCause = "socket: " + errnoText(errno);
      continue;
    }
    Socket socket(fd, address);
    if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastCause = "connect: " + errnoText(errno);
        continue;
      }
      int ready = pollUntil(fd, POLLOUT, deadline);
      if (ready == 0) return fail(context + ": i/o timeout");
      int error = 0;
      socklen_t size = sizeof error;
      if (ready < 0)
        error = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
      if (error != 0) {
        lastCause = "connect: " + errnoText(error);
        continue;
      }
    }
    // Requests are small and answered at once; waiting to coalesce them only adds latency.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
  }
  return fail(context + ": " + lastCause);
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      deadline_(other.deadline_),
      buffer_(other.buffer_),
      begin_(other.begin_),
      end_(other.end_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    deadline_ = other.deadline_;
    buffer_ = other.buffer_;
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

Socket::~Socket() {
  close();
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
}

Error Socket::failure(std::string_view operation, std::string_view cause) const {
  return Error(fmt::format("{} tcp {}: {}", operation, address_, cause));
}

Result<void> Socket::waitReady(short events, std::string_view operation) {
  if (fd_ < 0) return fail(failure(operation, "use of closed network connection"));
  int ready = pollUntil(fd_, events, deadline_);
  if (ready == 0) return fail(failure(operation, "i/o timeout"));
  if (ready < 0) return fail(failure(operation, errnoText(errno)));
  return {};
}

Result<void> Socket::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (auto ready = waitReady(POLLOUT, "write"); !ready) return ready;
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(failure("write", errnoText(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

Result<void> Socket::readFull(std::span<char> out) {
  while (!out.empty()) {
    if (begin_ < end_) {
      size_t n = std::min(out.size(), end_ - begin_);
      std::memcpy(out.data(), buffer_.data() + begin_, n);
      begin_ += n;
      out = out.subspan(n);
      continue;
    }
    if (auto ready = waitReady(POLLIN, "read"); !ready) return ready;
    // Large bodies go straight to their destination; small reads refill the buffer.
    const bool direct = out.size() >= buffer_.size();
    char* target = direct ? out.data() : buffer_.data();
    size_t capacity = direct ? out.size() : buffer_.size();
    ssize_t got = ::recv(fd_, target, capacity, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(failure("read", errnoText(errno)));
    }
    if (got == 0) return fail(failure("read", "connection closed by the server"));
    if (direct) {
      out = out.subspan(static_cast<size_t>(got));
    } else {
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
  }
  return {};
}

}  // namespace scanlume::pgwire
