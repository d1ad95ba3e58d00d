#include "internal/httpclient/connection_pool.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "internal/netaddr/ip.h"
#include "internal/sync/mutex.h"
#include "internal/sys/tcp.h"
#include "internal/text/ascii.h"

namespace scanlume::httpclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// What one socket read takes at most, and the most of a body handed on at once.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kMaxReplyHead = 1024 * 1024;

// Beast's blocking reads and writes on a connection, which waits without a time limit. The text
// of the last failure is kept for the call's error.
class SyncStream {
 public:
  explicit SyncStream(sys::TcpStream stream) : stream_(std::move(stream)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer piece = *it;
      if (piece.size() == 0) continue;
      auto got = stream_.readSome(std::span(static_cast<char*>(piece.data()), piece.size()));
      if (got) return *got;
      ec = failed(got.error());
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return orThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

  // Writes the pieces as one, so that a connection the peer closed meanwhile fails before any
  // of a request went out (and a repeatable call may go again), and a head leaves in one packet.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    const auto begin = net::buffer_sequence_begin(buffers);
    const auto end = net::buffer_sequence_end(buffers);
    std::string_view bytes;
    if (begin != end && std::next(begin) == end) {
      const net::const_buffer piece = *begin;
      bytes = std::string_view(static_cast<const char*>(piece.data()), piece.size());
    } else {
      gathered_.clear();
      for (auto it = begin; it != end; ++it) {
        const net::const_buffer piece = *it;
        gathered_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      bytes = gathered_;
    }
    if (auto written = stream_.writeAll(bytes); !written) {
      ec = failed(written.error());
      return 0;
    }
    return bytes.size();
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return orThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // What a failed read or write reports.
  [[nodiscard]] std::string errorText(const boost::system::error_code& ec) const {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return "unexpected EOF";
    return cause_.empty() ? ec.message() : cause_;
  }

  // Whether a connection that waited idle is still open: the peer's close shows as the end of
  // the stream (or an error) without waiting.
  [[nodiscard]] bool stillOpen() const {
    char byte = 0;
    const ssize_t got = ::recv(stream_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  // The throwing forms Beast's stream concepts ask for; the pool itself calls the others.
  template <class Operation>
  static std::size_t orThrow(Operation&& operation) {
    boost::system::error_code ec;
    const std::size_t done = operation(ec);
    if (ec) throw boost::system::system_error(ec);
    return done;
  }

  boost::system::error_code failed(const Error& error) {
    if (error.is(ErrorKind::endOfStream)) return net::error::eof;
    cause_ = error.message;
    return net::error::broken_pipe;
  }

  sys::TcpStream stream_;
  std::string cause_;
  std::string gathered_;
};

// One kept connection, and what was read past the last reply.
struct Link {
  explicit Link(sys::TcpStream connection) : stream(std::move(connection)) {}
  SyncStream stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// Why a call failed, and whether the same call may go again on a new connection.
struct Failure {
  std::string cause;
  bool retry = false;
};

// Calls that do the same when the peer gets them twice, so that one sent on a kept connection
// the peer closed meanwhile may go again when no reply came. Any other call may have started
// something at the peer (a backup, a restart) before the connection broke.
bool repeatable(const PooledCall& call) {
  return !call.body && (call.method == "GET" || call.method == "HEAD");
}

}  // namespace

struct ConnectionPool::Impl {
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
    const std::size_t colon = address.rfind(':');
    const std::string host(netaddr::splitHostPort(address).value_or(""));
    auto stream = sys::TcpStream::dial(
        host, colon == std::string::npos ? "" : address.substr(colon + 1), kConnectLimit);
    if (!stream) return fail(stream.error());
    auto link = std::make_unique<Link>(std::move(*stream));
    link->buffer.reserve(kPiece);
    ++opened;
    return link;
  }

  void keep(std::unique_ptr<Link> link) {
    link->idleSince = Clock::now();
    sync::Lock lock(mutex);
    if (idle.size() < maxIdle) idle.push_back(std::move(link));
  }

  // A kept connection turned out closed: the peer went away, and so did the rest.
  void dropIdle() {
    std::vector<std::unique_ptr<Link>> closed;
    sync::Lock lock(mutex);
    closed.swap(idle);
    lock.unlock();
  }

  // One attempt of the call on one connection; the connection is back in the pool when the
  // reply ended cleanly and both sides keep it open.
  std::optional<Failure> attempt(std::unique_ptr<Link> link, bool reused, const PooledCall& call,
                                 const PooledReply& reply) {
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
    const std::size_t written = bhttp::write_header(link->stream, serializer, ec);
    // Not a byte of the call went out (nor was read from the page): the kept connection was
    // closed before it, and any call may go again.
    if (ec) {
      return Failure{"writing the request: " + link->stream.errorText(ec), reused && written == 0};
    }
    if (call.body) {
      char piece[kPiece];
      for (bool more = true; more;) {
        auto read = call.body(std::span<char>(piece, sizeof piece));
        if (!read) return Failure{read.error().message};
        more = *read > 0;
        request.body().data = more ? piece : nullptr;
        request.body().size = *read;
        request.body().more = more;
        bhttp::write(link->stream, serializer, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return Failure{"writing the request body: " + link->stream.errorText(ec)};
      }
    }

    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    do {  // past any interim 1xx reply
      parser.emplace();
      parser->header_limit(kMaxReplyHead);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      bhttp::read_header(link->stream, link->buffer, *parser, ec);
      if (ec) {
        return Failure{
            "reading the reply: " + link->stream.errorText(ec),
            reused && repeatable(call) && !parser->got_some() && link->buffer.size() == 0};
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
      bhttp::read_some(link->stream, link->buffer, *parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Failure{"reading the reply body: " + link->stream.errorText(ec)};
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
  std::atomic<std::uint64_t> opened{0};
  sync::Mutex mutex;
  std::vector<std::unique_ptr<Link>> idle GUARDED_BY(mutex);  // most recently used last
};

ConnectionPool::ConnectionPool(std::string address, std::size_t maxIdle,
                               std::chrono::seconds maxIdleAge)
    : impl_(std::make_unique<Impl>(std::move(address), maxIdle, maxIdleAge)) {}

ConnectionPool::~ConnectionPool() = default;

std::uint64_t ConnectionPool::opened() const {
  return impl_->opened;
}

Result<void> ConnectionPool::exchange(const PooledCall& call, const PooledReply& reply) {
  const auto failure = [&](std::string_view cause, ErrorKind kind = ErrorKind::none) {
    return fail(call.method + " http://" + impl_->address + call.target + ": " + std::string(cause),
                kind);
  };
  std::unique_ptr<Link> link = impl_->takeIdle();
  // A call that may not go twice finds out before it is written whether the peer closed its
  // kept connection meanwhile (a restart), and then goes on a new one.
  if (link && !repeatable(call) && !link->stream.stillOpen()) {
    impl_->dropIdle();
    link.reset();
  }
  bool reused = static_cast<bool>(link);
  for (;;) {
    if (!link) {
      auto opened = impl_->open();
      if (!opened) {
        // No connection, so nothing of the call went out; a connect that timed out stays a
        // time-out.
        const Error& why = opened.error();
        return failure(why.message,
                       why.is(ErrorKind::timeout) ? ErrorKind::timeout : ErrorKind::notConnected);
      }
      link = std::move(*opened);
    }
    const auto failed = impl_->attempt(std::move(link), reused, call, reply);
    if (!failed) return {};
    if (!failed->retry) return failure(failed->cause);
    impl_->dropIdle();
    reused = false;
  }
}

}  // namespace scanlume::httpclient
