#include "internal/httpserver/connection.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/httpserver/response_writer.h"
#include "internal/httpserver/url.h"
#include "internal/text/ascii.h"

namespace scanlume::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The most a body read takes from the socket at once (Beast's own cap for one read).
constexpr std::size_t kBodyReadRoom = 64 * 1024;

net::ip::address clientAddress(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string formatAddress(const tcp::endpoint& endpoint) {
  const auto address = clientAddress(endpoint);
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::string errorText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == net::error::eof || ec == bhttp::error::partial_message) return "unexpected EOF";
  return ec.message();
}

// A body framed by anything but a lone "chunked" coding, or by a coding and a length at once,
// could be read by another server in the chain as a different number of requests, so it is
// refused rather than guessed at. A second Host would let two readers see two hosts.
template <class Fields>
bool framingIsUnambiguous(const Fields& fields, unsigned version) {
  if (fields.count(bhttp::field::host) > 1) return false;
  const auto codings = fields.equal_range(bhttp::field::transfer_encoding);
  const auto count = std::distance(codings.first, codings.second);
  if (count == 0) return true;
  return count == 1 && version >= 11 && fields.count(bhttp::field::content_length) == 0 &&
         text::equalsIgnoreAsciiCase(trimSpace(codings.first->value()), "chunked");
}

std::string plainReply(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

class Connection final : public std::enable_shared_from_this<Connection>, public ResponseSink {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerShared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)) {
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    remote_ = formatAddress(remote);
    client_ = clientAddress(remote).to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    // A send from a handler's thread (sendNow) must not wait for room in the socket.
    socket_.non_blocking(true, ec);
  }

  ~Connection() {
    sync::Lock lock(shared_->mutex);
    shared_->connections.erase(this);
    const auto client = shared_->perClient.find(client_);
    if (client != shared_->perClient.end() && --client->second == 0) {
      shared_->perClient.erase(client);
    }
  }

  void start() {
    const std::size_t cap = shared_->options.maxConnectionsPerClient;
    bool admitted = true;
    {
      sync::Lock lock(shared_->mutex);
      shared_->connections.emplace(this, weak_from_this());
      admitted = ++shared_->perClient[client_] <= cap || cap == 0;
    }
    if (!admitted) return closeNow();
    readHeader(Clock::now());
  }

  void close() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      self->socket_.cancel(ec);
    });
  }

  // Whether the pending operation's deadline has passed.
  [[nodiscard]] bool due(Clock::time_point now) const {
    return deadline_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }

  // Ends the pending operation once its deadline has passed; it then fails with a timeout.
  void expire() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->deadline_.load(std::memory_order_relaxed) >
          Clock::now().time_since_epoch().count()) {
        return;  // a new operation with a later deadline started meanwhile
      }
      self->timedOut_ = true;
      self->disarm();
      beast::error_code ec;
      self->socket_.cancel(ec);
    });
  }

  // --- called from the worker thread that runs the handler ---

  Result<std::size_t> readBody(std::span<char> into) {
    return await<Result<std::size_t>>(
        [into](Connection& self, auto done) { self.readBodySome(into, std::move(done)); });
  }

  bool send(std::string bytes) override {
    const auto sent = sendNow(bytes);
    if (!sent) return false;
    if (*sent == bytes.size()) return true;
    bytes.erase(0, *sent);
    return await<bool>([bytes = std::move(bytes)](Connection& self, auto done) mutable {
      self.write(std::move(bytes), [done = std::move(done)](bool ok) mutable { done(ok); });
    });
  }

  // Sends the end of the response and goes on with the connection; does not wait. From a
  // worker, what the socket takes at once goes out from there and the rest is handed to the
  // I/O thread, which then waits for the next request; on the I/O thread it starts at once.
  bool finish(std::string bytes, bool keepAlive, bool onIoThread) override {
    if (onIoThread) {
      finishHere(std::move(bytes), keepAlive);
      return false;
    }
    if (const auto sent = sendNow(bytes)) {
      bytes.erase(0, *sent);
    } else {
      bytes.clear();
      keepAlive = false;
    }
    // The worker keeps the connection for the client's next request (serve goes on with it).
    if (mayKeepWorker_ && bytes.empty() && keepAlive && parser_->is_done()) return true;
    // From here on the connection is the I/O thread's, and then the next request's worker's.
    net::post(socket_.get_executor(),
              [self = shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
                self->finishHere(std::move(bytes), keepAlive);
              });
    return false;
  }

  [[nodiscard]] bool bodyConsumed() const override { return parser_->is_done(); }

  // Watches for the client's end while the handler runs, from the end of the body on, and
  // requests a stop of `gone` when it comes.
  void watchClient(std::stop_source gone) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), gone = std::move(gone)]() mutable {
                self->clientGone_ = std::move(gone);
                self->watchWanted_ = true;
                self->startWatch();
              });
  }

 private:
  // Sends what the socket takes without waiting, from the handler's thread: while a handler
  // runs, nothing else writes to the connection (the I/O thread writes only on its behalf), so
  // the bytes need no trip to the I/O thread and back. The count sent; none once the peer is
  // gone or the response's write deadline has passed (as a write waiting on the I/O thread
  // would then be cut off).
  std::optional<std::size_t> sendNow(std::string_view bytes) {
    if (Clock::now() >= writeDeadline_) return std::nullopt;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      beast::error_code ec;
      sent += socket_.write_some(net::buffer(bytes.substr(sent)), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) continue;
      if (ec) return std::nullopt;
    }
    return sent;
  }

  // Runs an operation on the connection's I/O thread and waits for its result. When the
  // server shuts down with the operation pending, the result is a failure.
  template <class T, class Operation>
  T await(Operation operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::post(socket_.get_executor(),
              [self = shared_from_this(), operation = std::move(operation), promise]() mutable {
                operation(*self, [promise](T value) { promise->set_value(std::move(value)); });
              });
    promise.reset();
    try {
      return future.get();
    } catch (const std::future_error&) {
      if constexpr (std::is_same_v<T, bool>) {
        return false;
      } else {
        return fail("http: server closed");
      }
    }
  }

  void finishHere(std::string bytes, bool keepAlive) {
    watchWanted_ = false;
    auto next = [self = shared_from_this(), keepAlive](bool ok) {
      self->afterWatch([self, ok, keepAlive] {
        if (ok && keepAlive && self->parser_->is_done()) {
          self->waitForRequest();
        } else {
          self->lingeringClose();
        }
      });
    };
    if (bytes.empty()) return next(true);
    write(std::move(bytes), std::move(next));
  }

  void waitForRequest() {
    parser_.reset();
    if (buffer_.size() > 0) return readHeader(Clock::now());
    arm(Clock::now() + shared_->options.idleTimeout);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->settle(ec)) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader(Clock::now());
                            });
  }

  void readHeader(Clock::time_point start) {
    requestStart_ = start;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->options.maxHeaderBytes));
    // Body limits depend on the route, so the handler chain enforces them.
    parser_->body_limit(boost::none);
    arm(start + shared_->options.headerTimeout);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->onHeader(self->settle(ec));
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit)
      return replyAndClose(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return closeNow();
    }
    if (ec) return replyAndClose(400, "Bad Request");
    auto request = makeRequest();
    if (!request) return replyAndClose(400, "Bad Request");
    startTimes();
    // A request without a body may be answered right here, saving two hand-offs between threads.
    if (shared_->options.tryOnIoThread && parser_->is_done() && serveOnIoThread(*request)) return;
    const auto submitted =
        shared_->pool.submit([self = shared_from_this(), request = std::move(*request)]() mutable {
          self->serve(request);
        });
    switch (submitted) {
      case WorkerPool::Submitted::accepted:
        return;
      case WorkerPool::Submitted::closed:
        // The server stops: nothing may run the handler.
        return closeNow();
      case WorkerPool::Submitted::noThread:
        // Out of threads for the moment: this request is refused, the server serves on.
        return replyAndClose(503, "Service Unavailable");
    }
  }

  // A request's head has been read: its body's and its response's deadlines start now.
  void startTimes() {
    headersEnd_ = Clock::now();
    bodyReceived_ = 0;
    writeDeadline_ = headersEnd_ + shared_->options.writeTimeout;
  }

  std::optional<Request> makeRequest() {
    auto& message = parser_->get();
    if (!framingIsUnambiguous(message, message.version())) return std::nullopt;
    // HTTP/1.1 makes Host mandatory: without it the request is malformed, whichever route it
    // names, so no guard of a route gets to judge it.
    if (message.version() >= 11 && message.count(bhttp::field::host) == 0) return std::nullopt;
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto parts = splitTarget(request.target);
    if (!parts) return std::nullopt;
    request.path = std::move(parts->path);
    request.rawQuery = std::move(parts->rawQuery);
    request.versionMajor = static_cast<int>(message.version() / 10);
    request.versionMinor = static_cast<int>(message.version() % 10);
    for (const auto& field : message) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = parser_->content_length()) request.contentLength = *length;
    contentLength_ = request.contentLength;
    expectContinue_ = message.version() >= 11 && !parser_->is_done() &&
                      text::equalsIgnoreAsciiCase(request.headers.get("Expect"), "100-continue");
    request.remoteAddress = remote_;
    return request;
  }

  void serve(Request& request);
  // Serves one request on this worker; true when the worker keeps the connection after it.
  bool serveOne(Request& request);
  // On the worker that kept the connection: the client's next request, when its head arrives
  // within ServerOptions::keepWorkerFor; otherwise the connection goes back to its I/O thread
  // to wait for it there.
  std::optional<Request> nextRequestHere();
  // Offers the request to the handler on this thread; false when the handler moved it to a
  // worker.
  bool serveOnIoThread(Request& request);

  void readBodySome(std::span<char> into, std::move_only_function<void(Result<std::size_t>)> done) {
    if (parser_->is_done()) return done(std::size_t{0});
    if (expectContinue_) {
      // The client waits for this before it sends the body, so it goes out on the first read.
      expectContinue_ = false;
      return write("HTTP/1.1 100 Continue\r\n\r\n",
                   [self = shared_from_this(), into, done = std::move(done)](bool ok) mutable {
                     if (!ok) return done(fail("http: connection lost"));
                     self->readBodySome(into, std::move(done));
                   });
    }
    auto& body = parser_->get().body();
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    // Beast sizes a socket read by the room left in its buffer, which after the headers is a
    // few hundred bytes: without room made first, a large body would come in that many reads,
    // each a hand-off between this thread and the handler's.
    std::uint64_t room = std::min(into.size(), kBodyReadRoom);
    if (contentLength_) room = std::min(room, *contentLength_ - bodyReceived_);
    buffer_.reserve(buffer_.size() + static_cast<std::size_t>(room));
    // One socket read at a time, so that the deadline moves on with each part that arrives.
    arm(bodyDeadline());
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this(), into, done = std::move(done)](
                               beast::error_code ec, std::size_t) mutable {
                             ec = self->settle(ec);
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec) return done(fail("http: reading body: " + errorText(ec)));
                             const std::size_t count =
                                 into.size() - self->parser_->get().body().size;
                             // A read that took in only chunk framing has nothing to give yet.
                             if (count == 0 && !self->parser_->is_done()) {
                               return self->readBodySome(into, std::move(done));
                             }
                             self->bodyReceived_ += count;
                             if (self->parser_->is_done()) self->startWatch();
                             done(count);
                           });
  }

  // The read time-out, or earlier for a body that arrives slower than the minimum rate.
  [[nodiscard]] Clock::time_point bodyDeadline() const {
    const ServerOptions& options = shared_->options;
    const auto deadline = requestStart_ + options.readTimeout;
    if (options.minBodyRate == 0) return deadline;
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bodyReceived_) / static_cast<double>(options.minBodyRate)));
    return std::min(deadline, headersEnd_ + options.bodyGrace + earned);
  }

  void write(std::string bytes, std::move_only_function<void(bool)> done) {
    pendingWrite_ = std::move(bytes);
    arm(writeDeadline_);
    net::async_write(socket_, net::buffer(pendingWrite_),
                     [self = shared_from_this(), done = std::move(done)](
                         beast::error_code ec, std::size_t) mutable { done(!self->settle(ec)); });
  }

  void replyAndClose(int status, std::string_view reason) {
    writeDeadline_ = Clock::now() + shared_->options.writeTimeout;
    write(plainReply(status, reason),
          [self = shared_from_this()](bool) { self->lingeringClose(); });
  }

  // Ends the connection after a reply. What the client is still sending is read and dropped
  // for a moment first, so that the client is not reset before it reads the reply.
  void lingeringClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || (parser_ && parser_->is_done())) return closeNow();
    arm(Clock::now() + shared_->options.lingerTimeout);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(65536),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->settle(ec)) return self->closeNow();
                              self->drain();
                            });
  }

  // Peeks at what the client sends next without taking it: the end of the stream or an error
  // means the client has gone; bytes are its next request, so it is still there, and the
  // watch ends.
  void startWatch() {
    if (!watchWanted_ || watching_ || !parser_->is_done()) return;
    watchWanted_ = false;
    watching_ = true;
    socket_.async_receive(net::buffer(&peeked_, 1), tcp::socket::message_peek,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->watching_ = false;
                            if (self->afterWatch_) return std::exchange(self->afterWatch_, {})();
                            if (ec) self->clientGone_.request_stop();
                          });
  }

  // Runs `next` once no watch is pending; a pending one is ended first, since the connection
  // reads again after a reply.
  void afterWatch(std::move_only_function<void()> next) {
    if (!watching_) return next();
    afterWatch_ = std::move(next);
    beast::error_code ec;
    socket_.cancel(ec);
  }

  void closeNow() {
    beast::error_code ec;
    disarm();
    socket_.close(ec);
  }

  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

  // Deadlines are checked by the server's sweep rather than by a timer per operation, which
  // would cost system calls on every read and write.
  void arm(Clock::time_point deadline) {
    timedOut_ = false;
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }
  // The result of a finished operation: its own error, or a timeout when the sweep ended it.
  beast::error_code settle(beast::error_code ec) {
    disarm();
    return timedOut_ ? beast::error_code(beast::error::timeout) : ec;
  }

  tcp::socket socket_;
  std::atomic<std::int64_t> deadline_{kNoDeadline};
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<ServerShared> shared_;
  std::string remote_;
  std::string client_;  // the remote address without its port
  std::string pendingWrite_;
  Clock::time_point requestStart_;
  Clock::time_point headersEnd_;
  Clock::time_point writeDeadline_;
  std::uint64_t bodyReceived_ = 0;
  std::optional<std::uint64_t> contentLength_;  // of the request being read
  bool expectContinue_ = false;
  // The watch for the client's end during a handler (watchClient).
  std::stop_source clientGone_{std::nostopstate};
  bool watchWanted_ = false;
  bool watching_ = false;
  char peeked_ = 0;
  std::move_only_function<void()> afterWatch_;
  // Set by the worker for the request it serves: whether finish may keep the worker on the
  // connection.
  bool mayKeepWorker_ = false;
};

namespace {

class ConnectionBody final : public BodyReader {
 public:
  explicit ConnectionBody(Connection& connection) : connection_(connection) {}
  Result<std::size_t> read(std::span<char> into) override {
    if (into.empty()) return std::size_t{0};
    return connection_.readBody(into);
  }

 private:
  Connection& connection_;
};

// Starts the connection's watch when the handler first asks whether its client has gone.
class ConnectionWatch final : public ClientWatch {
 public:
  explicit ConnectionWatch(Connection& connection) : connection_(connection) {}
  // Whether the handler asked, which started a watch on the I/O thread.
  [[nodiscard]] bool asked() const { return gone_.has_value(); }
  std::stop_token gone() override {
    if (!gone_) connection_.watchClient(gone_.emplace());
    return gone_->get_token();
  }

 private:
  Connection& connection_;
  std::optional<std::stop_source> gone_;
};

}  // namespace

void Connection::serve(Request& request) {
  if (!serveOne(request)) return;
  for (std::optional<Request> next; (next = nextRequestHere());) {
    if (!serveOne(*next)) return;
  }
}

bool Connection::serveOne(Request& request) {
  request.setBody(std::make_unique<ConnectionBody>(*this));
  auto watch = std::make_unique<ConnectionWatch>(*this);
  const ConnectionWatch& watching = *watch;
  request.watchClientWith(std::move(watch));
  Exchange exchange(*this, request);
  try {
    shared_->handler(request, exchange);
  } catch (...) {
    exchange.failHandler();
  }
  // A watch started by the handler is the I/O thread's to end before the connection reads on.
  mayKeepWorker_ = shared_->options.keepWorkerFor.count() > 0 && !watching.asked();
  return exchange.finish(parser_->keep_alive() && !exchange.keepAliveForbidden(),
                         request.bodyFailed());
}

std::optional<Request> Connection::nextRequestHere() {
  // Nothing of the I/O thread's is pending on the connection now: its parser and buffer are
  // this thread's until it hands the connection back.
  parser_.reset();
  if (buffer_.size() == 0) {
    pollfd readable{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(shared_->options.keepWorkerFor);
    const timespec limit{.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(wait.count() % 1'000'000'000)};
    beast::error_code ec;
    if (::ppoll(&readable, 1, &limit, nullptr) == 1) {
      buffer_.commit(socket_.read_some(buffer_.prepare(4096), ec));
    }
  }
  if (buffer_.size() > 0) {
    requestStart_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->options.maxHeaderBytes));
    parser_->body_limit(boost::none);
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    // A head that is not whole yet stays in the buffer, as does one in error: the I/O thread
    // reads on or replies to it as it does to any.
    if (!ec && parser_->is_header_done()) {
      if (auto request = makeRequest()) {
        buffer_.consume(used);
        startTimes();
        return request;
      }
    }
  }
  // Back to the I/O thread: it parses again what is buffered, or waits for the client.
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  return std::nullopt;
}

bool Connection::serveOnIoThread(Request& request) {
  // The body has ended with the headers: nothing is left to wait for.
  request.setBody(std::make_unique<StringBody>(std::string()));
  request.startOnIoThread();
  {
    Exchange exchange(*this, request);
    try {
      shared_->handler(request, exchange);
    } catch (...) {
      exchange.failHandler();
    }
    if (!request.movedToWorker()) {
      exchange.finish(parser_->keep_alive() && !exchange.keepAliveForbidden(), false);
      return true;
    }
  }
  request.startOnWorker();
  return false;
}

void startConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared) {
  std::make_shared<Connection>(std::move(socket), std::move(shared))->start();
}

void expireConnections(ServerShared& shared) {
  const auto now = Clock::now();
  // The sweep may end up as the last owner of a connection whose I/O thread finished it
  // meanwhile, and a connection's destructor takes the set's mutex: the owners are let go
  // only after the mutex is released.
  std::vector<std::shared_ptr<Connection>> due;
  {
    sync::Lock lock(shared.mutex);
    for (auto& [raw, weak] : shared.connections) {
      // A connection in the set is alive, or waits in its destructor for this mutex.
      if (!raw->due(now)) continue;
      if (auto connection = weak.lock()) due.push_back(std::move(connection));
    }
  }
  for (auto& connection : due) connection->expire();
}

void closeConnections(ServerShared& shared) {
  // Let go outside the mutex, as in the sweep.
  std::vector<std::shared_ptr<Connection>> open;
  {
    sync::Lock lock(shared.mutex);
    for (auto& [raw, weak] : shared.connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) connection->close();
}

}  // namespace scanlume::httpserver
