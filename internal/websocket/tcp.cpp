/*
 * Resolves host names, connects with a time limit and moves bytes over TCP. Sockets are
 * non-blocking throughout: an operation is tried, and poll waits for the descriptor when it cannot
 * go on. Dialing tries the endpoints in order, each through a ConnectAttempt that owns the
 * descriptor until it hands it to a TcpConnection. Reads and writes then share that connection's
 * deadline, and a flag tells a local close from failures of the peer.
 */
#include "internal/websocket/tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace scanlume::websocket {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle time before the first keep-alive probe and between probes: a peer that vanished
// without a word is noticed within a few minutes instead of never.
constexpr int kKeepAliveSeconds = 15;

// Milliseconds for poll, -1 to wait without limit. Rounded up, because 0.3 ms cut to 0 would make
// the caller spin until the deadline. The cap of one day keeps the count within int; pollUntil
// simply polls again when it runs out early.
int pollTimeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
}

// 1 when ready, 0 when the deadline passed, -1 with errno on failure.
int pollUntil(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    // Comes before the poll, so a deadline already past gives 0 even if the descriptor is ready.
    if (deadline && SteadyClock::now() >= *deadline) return 0;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready;
  }
}

// A family other than IPv4 and IPv6 leaves host empty and port 0, giving ":0".
std::string socketAddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return joinHostPort(host, std::to_string(port));
}

std::string peerAddresses(int fd) {
  // Zeroed, so that an address the system cannot supply prints as ":0" instead of stray memory.
  sockaddr_storage local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize);
  return socketAddressText(reinterpret_cast<sockaddr*>(&local)) + "->" +
         socketAddressText(reinterpret_cast<sockaddr*>(&remote));
}

// The results are ignored: a connection works without these options. TCP_NODELAY lets small writes
// go out without waiting to be joined with later ones.
void tune(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Lets a unique_ptr own the getaddrinfo list, which needs freeaddrinfo rather than delete.
struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

AddressKind kindOfV4(const in_addr& address) {
  const std::uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) == 127) return AddressKind::loopback;
  if (host == 0) return AddressKind::unspecified;
  if ((host >> 28) == 0xE) return AddressKind::multicast;
  return AddressKind::ordinary;
}

}  // namespace

// Lowers the first letter so the text can follow a prefix: "Connection refused" becomes
// "connection refused". The cast is needed because tolower is undefined for negative values other
// than EOF.
std::string errnoText(int code) {
  std::string text = std::system_category().message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Brackets keep the colons of an IPv6 address apart from the port's: "::1" and "443" give
// "[::1]:443". The host must come without brackets, or it gets a second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The size is capped so that the copy cannot run past storage_.
Endpoint::Endpoint(const sockaddr* address, socklen_t size)
    : size_(std::min<socklen_t>(size, sizeof storage_)) {
  std::memcpy(&storage_, address, size_);
}

AddressKind Endpoint::kind() const {
  if (storage_.ss_family == AF_INET) {
    return kindOfV4(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
  }
  // Any family but AF_INET is read as IPv6, so an Endpoint must hold one of the two; resolve keeps
  // no others.
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
  // An IPv4 address in IPv6 dress reaches the same host as the plain one.
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    in_addr v4;
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return kindOfV4(v4);
  }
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
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "https" fails.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host means this machine, as in the usual "host:port" dialing convention.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int code = ::getaddrinfo(node, port.c_str(), &hints, &found); code != 0) {
    // errno holds the cause only for EAI_SYSTEM; other codes have their own texts.
    std::string cause = code == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(code);
    return fail(fmt::format("dial tcp: lookup {}: {}", host, cause));
  }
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

// Begins a connect without waiting for it; EINPROGRESS is the usual answer, not a failure. The
// outcome is known once the descriptor polls writable, and finish() then collects it.
Result<ConnectAttempt> ConnectAttempt::start(const Endpoint& endpoint) {
  const int fd =
      ::socket(endpoint.address()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  // Takes ownership before connect, so the failing return below closes the descriptor.
  ConnectAttempt attempt(fd);
  if (::connect(fd, endpoint.address(), endpoint.size()) != 0 && errno != EINPROGRESS) {
    return fail("connect: " + errnoText(errno));
  }
  return attempt;
}

ConnectAttempt& ConnectAttempt::operator=(ConnectAttempt&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConnectAttempt::~ConnectAttempt() {
  if (fd_ >= 0) ::close(fd_);
}

// Call it only after the descriptor has become ready: a pending connect has no error yet and would
// pass for a success. Ready alone does not mean connected, as a refused connect wakes the poll
// too, hence the look at SO_ERROR.
Result<TcpConnection> ConnectAttempt::finish() {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return fail("connect: " + errnoText(error));
  tune(fd_);
  // The exchange leaves -1 behind, so this attempt's destructor does not close what the connection
  // now owns.
  TcpConnection connection(std::exchange(fd_, -1), {});
  connection.addresses_ = peerAddresses(connection.fd_);
  return connection;
}

Result<TcpConnection> TcpConnection::dial(std::span<const Endpoint> endpoints,
                                          const std::string& address,
                                          std::chrono::nanoseconds timeout) {
  // One deadline for all endpoints together, not one for each: with 10 seconds given and 7 spent
  // on the first, the second has 3.
  const Deadline deadline = SteadyClock::now() + timeout;
  const std::string context = "dial tcp " + address;
  // Only the last failure is reported; this text remains when the list is empty.
  std::string lastCause = "no address";
  for (const Endpoint& endpoint : endpoints) {
    auto attempt = ConnectAttempt::start(endpoint);
    if (!attempt) {
      lastCause = attempt.error().message;
      continue;
    }
    const int ready = pollUntil(attempt->fd(), POLLOUT, deadline);
    // Ends the dial instead of trying the next endpoint, since the shared deadline has no time
    // left.
    if (ready == 0) return fail(context + ": i/o timeout", ErrorKind::timeout);
    if (ready < 0) {
      lastCause = "connect: " + errnoText(errno);
      continue;
    }
    auto connection = attempt->finish();
    if (connection) return connection;
    lastCause = connection.error().message;
  }
  return fail(context + ": " + lastCause);
}

Result<TcpConnection> TcpConnection::dial(const std::string& host, const std::string& port,
                                          std::chrono::nanoseconds timeout) {
  auto endpoints = resolve(host, port);
  if (!endpoints) return fail(endpoints.error());
  return dial(*endpoints, joinHostPort(host, port), timeout);
}

// The flag lives on the heap because an atomic cannot be moved, while a connection can.
TcpConnection::TcpConnection(int fd, std::string addresses)
    : fd_(fd), addresses_(std::move(addresses)), closed_(std::make_unique<std::atomic<bool>>()) {}

// The source is left with descriptor -1 and no flag, so its destructor and close() do nothing.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addresses_(std::move(other.addresses_)),
      deadline_(other.deadline_),
      writeTimeout_(other.writeTimeout_),
      closed_(std::move(other.closed_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    addresses_ = std::move(other.addresses_);
    deadline_ = other.deadline_;
    writeTimeout_ = other.writeTimeout_;
    closed_ = std::move(other.closed_);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// May be called repeatedly; the exchange lets just the first call shut the socket down.
void TcpConnection::close() {
  // The descriptor stays open until destruction, so a thread still polling it can never
  // see a reused number; shutting it down wakes that thread.
  if (closed_ && !closed_->exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error TcpConnection::failure(std::string_view operation, std::string_view cause,
                             ErrorKind kind) const {
  return Error(fmt::format("{} tcp {}: {}", operation, addresses_, cause), kind);
}

// The write timeout starts anew at each wait, so it limits a stall and not the whole write. The
// earlier limit wins: with the deadline 10 seconds off and a write timeout of 2, the wait lasts 2.
// Reads heed the deadline alone.
Result<void> TcpConnection::waitReady(short events, std::string_view operation) {
  if (closed()) return fail(failure(operation, "use of closed network connection"));
  std::optional<Deadline> deadline = deadline_;
  if ((events & POLLOUT) != 0 && writeTimeout_) {
    const Deadline stalled = SteadyClock::now() + *writeTimeout_;
    if (!deadline || stalled < *deadline) deadline = stalled;
  }
  int ready = pollUntil(fd_, events, deadline);
  if (ready == 0) return fail(failure(operation, "i/o timeout", ErrorKind::timeout));
  if (ready < 0) return fail(failure(operation, errnoText(errno)));
  return {};
}

// Receives first and waits only if nothing is there, so data at hand is returned even past the
// deadline. `into` must not be empty, since recv would then return 0, which is taken for the end
// of the stream.
Result<std::size_t> TcpConnection::readSome(std::span<char> into) {
  for (;;) {
    ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    // Looked at before the result: a local close makes recv return 0, which would otherwise read
    // as the peer's end of stream.
    if (closed()) return fail(failure("read", "use of closed network connection"));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return fail("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(failure("read", errnoText(errno)));
    if (auto ready = waitReady(POLLIN, "read"); !ready) return fail(ready.error());
  }
}

// After an error part of the bytes may already have gone out, so the call cannot simply be
// repeated on the same stream.
Result<void> TcpConnection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed()) return fail(failure("write", "use of closed network connection"));
    // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(failure("write", errnoText(errno)));
    if (auto ready = waitReady(POLLOUT, "write"); !ready) return ready;
  }
  return {};
}

}  // namespace scanlume::websocket
