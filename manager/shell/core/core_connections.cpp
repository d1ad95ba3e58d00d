#include "manager/shell/core/core_connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <vector>

#include "internal/sync/mutex.h"
#include "internal/text/ascii.h"

namespace scanlume::manager {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// What one socket read takes at most, and the most of a body handed on at once.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kMaxReplyHead = 1024 * 1024;

std::string errorText(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return "unexpected EOF";
  return ec.message();
}

// One kept connection: its socket, in blocking mode, and what was read past the last reply.
struct Link {
  explicit Link(net::io_context& io) : socket(io) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// Whether a connection that waited idle is still open: the core's close shows as the end of
// the stream (or an error) without waiting.
bool stillOpen(Link& link) {
  char byte = 0;
  const ssize_t got =
      ::recv(link.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connects within kConnectLimit, then leaves the socket blocking, so that each read waits in
// the kernel.
boost::system::error_code connectWithin(tcp::socket& socket, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) return {errno, boost::system::system_category()};
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
    int polled = 0;
    while ((polled = ::poll(&ready, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (polled == 0) return net::error::timed_out;
    int error = 0;
    socklen_t size = sizeof error;
    if (polled < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return {error, boost::system::system_category()};
  }
  socket.native_non_blocking(false, ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  return ec;
}

// Why a call failed, and whether the same call may go again on a new connection.
struct Failure {
  std::string cause;
  bool retry = false;
};

// Calls that do the same when the core gets them twice, so that one sent on a kept connection
// the core closed meanwhile may go again when no reply came. Any other call may have started
// something at the core (a backup, a restart) before the connection broke.
bool repeatable(const CoreCall& call) {
  return !call.body && (call.method == "GET" || call.method == "HEAD");
}

}  // namespace

struct CoreConnections::Impl {
  Impl(std::string address, std::size_t maxIdle, std::chrono::seconds maxIdleAge)
      : address(std::move(address)), maxIdle(maxIdle), maxIdleAge(maxIdleAge) {}

  // A kept connection, else none.
  std::unique_ptr<Link> takeIdle() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Link>> stale;  // closed outside the lock
    std::unique_ptr<Link> link;
    {
      sync::Lock lock(mutex);
      while (!idle.empty() && !link) {
        link = std::move(idle.back());
        idle.pop_back();
        if (now - link->idleSince > maxIdleAge) stale.push_back(std::move(link));
      }
    }
    return link;
  }

  Result<std::unique_ptr<Link>> open() {
    auto link = std::make_unique<Link>(io);
    const std::size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto endpoints =
        resolver.resolve(host, colon == std::string::npos ? "" : address.substr(colon + 1), ec);
    if (ec) return fail("resolving " + address + ": " + ec.message());
    for (const auto& entry : endpoints) {
      ec = connectWithin(link->socket, entry.endpoint());
      if (!ec) break;
      boost::system::error_code ignored;
      link->socket.close(ignored);
    }
    if (ec) return fail("connect " + address + ": " + ec.message());
    link->buffer.reserve(kPiece);
    ++opened;
    return link;
  }

  void keep(std::unique_ptr<Link> link) {
    link->idleSince = Clock::now();
    sync::Lock lock(mutex);
    if (idle.size() < maxIdle) idle.push_back(std::move(link));
  }

  // A kept connection turned out closed: the core went away, and so did the rest.
  void dropIdle() {
    std::vector<std::unique_ptr<Link>> closed;
    sync::Lock lock(mutex);
    closed.swap(idle);
    lock.unlock();
  }

  // One attempt of the call on one connection; the connection is back in the pool when the
  // reply ended cleanly and both sides keep it open.
  std::optional<Failure> attempt(std::unique_ptr<Link> link, bool reused, const CoreCall& call,
                                 const CoreCallReply& reply) {
    boost::system::error_code ec;
    bhttp::request<bhttp::buffer_body> request;
    request.method_string(call.method);
    request.target(call.target);
    request.version(11);
    for (const auto& [name, value] : call.headers.fields()) request.insert(name, value);
    const bool head = text::equalsIgnoreAsciiCase(call.method, "HEAD");
    if (call.body) {
      if (call.bodySize) {
        request.content_length(*call.bodySize);
      } else {
        request.chunked(true);
      }
    } else if (call.method != "GET" && !head) {
      request.content_length(0);
    }
    request.body().data = nullptr;
    request.body().more = static_cast<bool>(call.body);
    bhttp::request_serializer<bhttp::buffer_body> serializer(request);
    const std::size_t written = bhttp::write_header(link->socket, serializer, ec);
    // Not a byte of the call went out (nor was read from the page): the kept connection was
    // closed before it, and any call may go again.
    if (ec) return Failure{"writing the request: " + errorText(ec), reused && written == 0};
    if (call.body) {
      char piece[kPiece];
      for (bool more = true; more;) {
        auto read = call.body(std::span<char>(piece, sizeof piece));
        if (!read) return Failure{read.error().message};
        more = *read > 0;
        request.body().data = more ? piece : nullptr;
        request.body().size = *read;
        request.body().more = more;
        bhttp::write(link->socket, serializer, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return Failure{"writing the request body: " + errorText(ec)};
      }
    }

    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    do {  // past any interim 1xx reply
      parser.emplace();
      parser->header_limit(kMaxReplyHead);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      bhttp::read_header(link->socket, link->buffer, *parser, ec);
      if (ec) {
        return Failure{"reading the reply: " + errorText(ec), reused && repeatable(call) &&
                                                                  !parser->got_some() &&
                                                                  link->buffer.size() == 0};
      }
    } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

    httpheaders::Headers headers;
    for (const auto& field : parser->get()) {
      headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (reply.onHead && !reply.onHead(static_cast<int>(parser->get().result_int()), headers)) {
      return Failure{"aborted"};
    }
    char piece[kPiece];
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      body.data = piece;
      body.size = sizeof piece;
      bhttp::read_some(link->socket, link->buffer, *parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Failure{"reading the reply body: " + errorText(ec)};
      const std::size_t count = sizeof piece - body.size;
      if (count > 0 && reply.onData && !reply.onData(std::string_view(piece, count))) {
        return Failure{"aborted"};
      }
    }
    if (parser->keep_alive()) keep(std::move(link));
    return std::nullopt;
  }

  const std::string address;
  const std::size_t maxIdle;
  const std::chrono::seconds maxIdleAge;
  // Owns the sockets; never run, since every operation on them is a blocking one.
  net::io_context io{1};
  std::atomic<std::uint64_t> opened{0};
  sync::Mutex mutex;
  std::vector<std::unique_ptr<Link>> idle GUARDED_BY(mutex);  // most recently used last
};

CoreConnections::CoreConnections(std::string address, std::size_t maxIdle,
                                 std::chrono::seconds maxIdleAge)
    : impl_(std::make_unique<Impl>(std::move(address), maxIdle, maxIdleAge)) {}

CoreConnections::~CoreConnections() = default;

std::uint64_t CoreConnections::opened() const {
  return impl_->opened;
}

Result<void> CoreConnections::exchange(const CoreCall& call, const CoreCallReply& reply) {
  const auto failure = [&](std::string_view cause) {
    return fail(call.method + " http://" + impl_->address + call.target + ": " +
                std::string(cause));
  };
  std::unique_ptr<Link> link = impl_->takeIdle();
  // A call that may not go twice finds out before it is written whether the core closed its
  // kept connection meanwhile (a restart), and then goes on a new one.
  if (link && !repeatable(call) && !stillOpen(*link)) {
    impl_->dropIdle();
    link.reset();
  }
  bool reused = static_cast<bool>(link);
  for (;;) {
    if (!link) {
      auto opened = impl_->open();
      if (!opened) return failure(opened.error().message);
      link = std::move(*opened);
    }
    const auto failed = impl_->attempt(std::move(link), reused, call, reply);
    if (!failed) return {};
    if (!failed->retry) return failure(failed->cause);
    impl_->dropIdle();
    reused = false;
  }
}

}  // namespace scanlume::manager
