/*
 * Resolves host names, connects to the addresses found and moves bytes over the resulting
 * connection. Sockets are non-blocking throughout: an operation is tried first, and when the
 * kernel says it would block, the thread waits in poll until the socket is ready or a deadline
 * passes. A dial goes from resolve through ConnectAttempt's start and finish to a TcpStream, which
 * takes over the same descriptor. Closing is signalled by an atomic flag that reads and writes
 * check around their system calls.
 */
#include "internal/sys/tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/errors/system_error.h"
#include "internal/netaddr/ip.h"

namespace scanlume::sys {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle time before the first keep-alive probe and between probes: a peer that vanished
// without a word is noticed within a few minutes instead of never.
constexpr int kKeepAliveSeconds = 15;

// Milliseconds left for poll(), rounded up so a wait never ends before the deadline; -1 waits
// without limit.
int pollTimeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  // With 0.4 ms left this gives 1; rounding down would give 0 and make pollUntil spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  // A passed deadline gives 0, not a negative number, which poll would take as no limit. The cap
  // of one day keeps the value within int; pollUntil simply polls again if the deadline is further
  // off.
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
}

// 1 when ready, 0 when the deadline passed, -1 with errno on failure.
int pollUntil(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    // Only this check reports a time-out. When poll itself returns 0, or a signal interrupts it,
    // the loop comes back here and works out the remaining time afresh.
    if (deadline && SteadyClock::now() >= *deadline) return 0;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready;
  }
}

// Results are ignored, so a connection is still used when an option cannot be set.
void tune(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

AddressKind kindOfV4(const in_addr& address) {
  const std::uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) == 127) return AddressKind::loopback;
  if (host == 0) return AddressKind::unspecified;
  // The top four bits 1110 cover first bytes 224 to 239.
  if ((host >> 28) == 0xE) return AddressKind::multicast;
  return AddressKind::ordinary;
}

}  // namespace

std::string errnoText(int code) {
  std::string text = systemMessage(code);
  // "Connection refused" becomes "connection refused". The cast matters because tolower is
  // undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Endpoint::Endpoint(const sockaddr* address, socklen_t size)
    : size_(std::min<socklen_t>(size, sizeof storage_)) {
  // size_ is already capped at the storage's size, so an oversized length cannot write past it.
  std::memcpy(&storage_, address, size_);
}

AddressKind Endpoint::kind() const {
  if (storage_.ss_family == AF_INET) {
    return kindOfV4(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
  }
  // Every family but AF_INET is read as IPv6; resolve lets only these two through.
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
  // An IPv4 address in IPv6 dress reaches the same host as the plain one.
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    in_addr v4;
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return kindOfV4(v4);
  }
  // ::1 and :: reach these checks because the IPv4-compatible test above excludes both.
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return AddressKind::loopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return AddressKind::unspecified;
  if (IN6_IS_ADDR_MULTICAST(&v6)) return AddressKind::multicast;
  return AddressKind::ordinary;
}

std::string Endpoint::ip() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  // AI_NUMERICSERV accepts only digits as the port, so a service name fails.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host means this machine, as in the usual "host:port" dialing convention.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int code = ::getaddrinfo(node, port.c_str(), &hints, &found); code != 0) {
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own texts.
    std::string cause = code == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(code);
    return fail(fmt::format("dial tcp: lookup {}: {}", host, cause));
  }
  // Frees the resolver's list on every return; the endpoints hold copies of the addresses and
  // outlive it.
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  std::vector<Endpoint> endpoints;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
      endpoints.emplace_back(entry->ai_addr, entry->ai_addrlen);
    }
  }
  if (endpoints.empty()) return fail(fmt::format("dial tcp: lookup {}: no such host", host));
  return endpoints;
}

Result<ConnectAttempt> ConnectAttempt::start(const Endpoint& endpoint) {
  Fd fd(::socket(endpoint.address()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errnoText(errno));
  // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once passes
  // too, and finish treats both alike.
  if (::connect(fd.get(), endpoint.address(), endpoint.size()) != 0 && errno != EINPROGRESS) {
    return fail("connect: " + errnoText(errno));
  }
  return ConnectAttempt(std::move(fd));
}

Result<TcpStream> ConnectAttempt::finish(std::string address) {
  int error = 0;
  socklen_t size = sizeof error;
  // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return fail("connect: " + errnoText(error));
  tune(fd_.get());
  // The descriptor moves into the stream, so an attempt can be finished successfully only once.
  return TcpStream(std::move(fd_), std::move(address));
}

Result<TcpStream> TcpStream::dial(std::span<const Endpoint> endpoints, const std::string& address,
                                  std::chrono::nanoseconds timeout) {
  // Fixed once for all endpoints: with a 5 s timeout, a first address that fails after 2 s leaves
  // 3 s for the rest.
  const Deadline deadline = SteadyClock::now() + timeout;
  const std::string context = "dial tcp " + address;
  // Stays the cause when the list of endpoints is empty.
  std::string lastCause = "no address";
  for (const Endpoint& endpoint : endpoints) {
    auto attempt = ConnectAttempt::start(endpoint);
    if (!attempt) {
      lastCause = attempt.error().message;
      continue;
    }
    const int ready = pollUntil(attempt->fd(), POLLOUT, deadline);
    // Returns instead of trying the next endpoint, since the shared budget is spent.
    if (ready == 0) return fail(context + ": i/o timeout", ErrorKind::timeout);
    if (ready < 0) {
      lastCause = "connect: " + errnoText(errno);
      continue;
    }
    auto connection = attempt->finish(address);
    if (connection) return connection;
    lastCause = connection.error().message;
  }
  return fail(context + ": " + lastCause);
}

Result<TcpStream> TcpStream::dial(const std::string& host, const std::string& port,
                                  std::chrono::nanoseconds timeout) {
  // The lookup runs before the timeout starts counting, so its duration comes on top.
  auto endpoints = resolve(host, port);
  if (!endpoints) return fail(endpoints.error());
  return dial(*endpoints, netaddr::joinHostPort(host, port), timeout);
}

TcpStream::TcpStream(Fd fd, std::string address)
    : fd_(std::move(fd)),
      address_(std::move(address)),
      closed_(std::make_unique<std::atomic<bool>>()) {}

// The flag is set before the shutdown, so a woken thread already finds the stream closed. The
// exchange lets only the first caller shut down, and the null test covers a moved-from stream.
void TcpStream::close() {
  // Shutting down wakes a thread still polling the descriptor, which stays open (see fd_).
  if (closed_ && !closed_->exchange(true) && fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Error TcpStream::failure(std::string_view operation, std::string_view cause, ErrorKind kind) const {
  return Error(fmt::format("{} tcp {}: {}", operation, address_, cause), kind);
}

Result<void> TcpStream::waitReady(short events, std::string_view operation) {
  if (closed()) return fail(failure(operation, "use of closed network connection"));
  std::optional<Deadline> deadline = deadline_;
  if ((events & POLLOUT) != 0 && writeTimeout_) {
    // The earlier limit wins: with the deadline 30 s away and a write timeout of 10 s, the wait
    // ends after 10 s. The write timeout restarts with each wait, so it bounds a stall, not the
    // whole write.
    const Deadline stalled = SteadyClock::now() + *writeTimeout_;
    if (!deadline || stalled < *deadline) deadline = stalled;
  }
  int ready = pollUntil(fd_.get(), events, deadline);
  if (ready == 0) return fail(failure(operation, "i/o timeout", ErrorKind::timeout));
  if (ready < 0) return fail(failure(operation, errnoText(errno)));
  return {};
}

Result<std::size_t> TcpStream::readSome(std::span<char> into) {
  for (;;) {
    // Receiving comes before waiting, so data already here is returned even after the deadline.
    // `into` must not be empty, because a zero-length recv can return 0, which is taken below as
    // the end of the stream.
    ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
    // Checked before the result is used: after close() the shutdown makes recv return 0, which
    // would otherwise be reported as EOF.
    if (closed()) return fail(failure("read", "use of closed network connection"));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return fail("EOF", ErrorKind::endOfStream);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(failure("read", errnoText(errno)));
    if (auto ready = waitReady(POLLIN, "read"); !ready) return fail(ready.error());
  }
}

Result<void> TcpStream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed()) return fail(failure("write", "use of closed network connection"));
    // MSG_NOSIGNAL turns a write to a connection the peer has ended into an EPIPE error instead of
    // a SIGPIPE, which by default ends the process.
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // send may take only part: if 4 of 10 bytes go, the next round sends the other 6. After an
      // error, some bytes may already have left.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(failure("write", errnoText(errno)));
    if (auto ready = waitReady(POLLOUT, "write"); !ready) return ready;
  }
  return {};
}

}  // namespace scanlume::sys
