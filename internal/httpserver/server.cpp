#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/httpserver/connection.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How often deadlines are checked; they are kept to within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

Result<tcp::endpoint> parseListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail("listen address without port: " + std::string(address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(host, ec);
  if (ec) return fail("listen address " + std::string(address) + ": " + ec.message());
  unsigned port = 0;
  const std::string_view portText = address.substr(colon + 1);
  for (const char c : portText) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      return fail("listen address " + std::string(address) + ": bad port");
    }
  }
  if (portText.empty()) return fail("listen address " + std::string(address) + ": bad port");
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

// Accept failures that come from running out of resources pass; the listener waits a
// moment and accepts again.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE;
}

// A program this one starts (adb, whose server lives on, or any other) must not hold its
// listener or its connections: the port would stay taken, unanswered, after this program ends,
// and a connection would not end when this side closes it.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Result<void> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("reading the open file limit: " + std::generic_category().message(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("raising the open file limit: " + std::generic_category().message(errno));
  }
  return {};
}

struct Server::Impl {
  explicit Impl(std::shared_ptr<ServerShared> shared) : shared(std::move(shared)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, this->shared->options.ioThreads); ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      guards.emplace_back(net::make_work_guard(*contexts.back()));
    }
    acceptor.emplace(*contexts.front());
    retryTimer.emplace(*contexts.front());
  }

  void accept() {
    net::io_context& target = *contexts[nextContext++ % contexts.size()];
    acceptor->async_accept(target, [this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        closeOnExec(socket.native_handle());
        startConnection(std::move(socket), shared);
        return accept();
      }
      if (ec == net::error::operation_aborted) return;
      if (transientAcceptError(ec)) {
        retryTimer->expires_after(std::chrono::milliseconds(100));
        retryTimer->async_wait([this](boost::system::error_code waitError) {
          if (!waitError) accept();
        });
        return;
      }
      finish(fail("accept: " + ec.message()));
    });
  }

  // Closes the listener on its own thread; connections already accepted go on.
  void stopAccepting() {
    net::post(*contexts.front(), [this] {
      boost::system::error_code ec;
      acceptor->close(ec);
      retryTimer->cancel();
    });
  }

  void finish(Result<void> status) {
    sync::Lock lock(mutex);
    if (done) return;
    done = true;
    result = std::move(status);
    doneChanged.notify_all();
  }

  std::shared_ptr<ServerShared> shared;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // Kept from the bind: the acceptor itself belongs to its I/O thread once the server runs.
  tcp::endpoint bound;
  std::optional<net::steady_timer> retryTimer;
  std::vector<std::jthread> threads;
  std::jthread sweeper;
  std::size_t nextContext = 0;

  sync::Mutex mutex;
  std::condition_variable doneChanged;
  bool started GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
  bool done GUARDED_BY(mutex) = false;
  Result<void> result GUARDED_BY(mutex);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  // Pending operations hold connections; they go before the contexts they belong to.
  impl_->acceptor.reset();
  impl_->retryTimer.reset();
  impl_->contexts.clear();
  // stop() returns at once while another thread's stop is under way; the handlers that one
  // waits for end before this object goes.
  impl_->shared->pool.waitIdle();
}

Result<std::unique_ptr<Server>> Server::listen(ServerOptions options, Handler handler) {
  auto endpoint = parseListenAddress(options.address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_unique<Impl>(
      std::make_shared<ServerShared>(std::move(options), std::move(handler)));
  boost::system::error_code ec;
  auto& acceptor = *impl->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) closeOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (ec) return fail("listen tcp " + impl->shared->options.address + ": " + ec.message());
  if (const auto& beforeListen = impl->shared->options.beforeListen) {
    if (auto ready = beforeListen(); !ready) return std::unexpected(ready.error());
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl->bound = acceptor.local_endpoint(ec);
  if (ec) return fail("listen tcp " + impl->shared->options.address + ": " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const {
  const tcp::endpoint& endpoint = impl_->bound;
  if (endpoint.address().is_v6())
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::uint16_t Server::port() const {
  return impl_->bound.port();
}

Result<void> Server::start() {
  sync::Lock lock(impl_->mutex);
  if (impl_->started) return {};
  impl_->started = true;
  const sync::ThreadStarter& startThread = impl_->shared->options.startThread;
  net::post(*impl_->contexts.front(), [impl = impl_.get()] { impl->accept(); });
  Result<void> started;
  for (auto& context : impl_->contexts) {
    auto thread = startThread([context = context.get()](std::stop_token) { context->run(); });
    if (!thread) {
      started = fail(thread.error());
      break;
    }
    impl_->threads.push_back(std::move(*thread));
  }
  if (started) {
    auto sweeper = startThread([shared = impl_->shared](std::stop_token stop) {
      sync::Mutex mutex;
      std::condition_variable_any tick;
      sync::Lock lock(mutex);
      while (!stop.stop_requested()) {
        tick.wait_for(lock.native(), stop, kSweepInterval, [] { return false; });
        if (!stop.stop_requested()) expireConnections(*shared);
      }
    });
    if (sweeper) {
      impl_->sweeper = std::move(*sweeper);
    } else {
      started = fail(sweeper.error());
    }
  }
  lock.unlock();
  if (!started) {
    // Half a server would leave some connections unserved: none is better.
    Result<void> failed = fail("http server: " + started.error().message);
    impl_->finish(failed);
    stop();
    return failed;
  }
  return {};
}

Result<void> Server::serve() {
  (void)start();  // a failed start is the result below
  sync::Lock lock(impl_->mutex);
  impl_->doneChanged.wait(lock.native(), [&]() REQUIRES(impl_->mutex) { return impl_->done; });
  return impl_->result;
}

Result<void> Server::shutdown(std::chrono::milliseconds limit) {
  {
    sync::Lock lock(impl_->mutex);
    if (impl_->started && !impl_->stopped) impl_->stopAccepting();
  }
  const bool finished = impl_->shared->pool.waitIdleFor(limit);
  stop();
  if (!finished) return fail("context deadline exceeded");
  return {};
}

void Server::stop() {
  bool started = false;
  {
    sync::Lock lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    started = impl_->started;
  }
  auto& impl = *impl_;
  // A request read from here on finds no worker: no handler starts once this returns (the I/O
  // threads, which may still run a quick one, are joined below).
  impl.shared->pool.close();
  if (started) {
    impl.stopAccepting();
    closeConnections(*impl.shared);
    // Handlers finish while the I/O threads still run, so that their reads and writes fail
    // instead of waiting.
    impl.shared->pool.waitIdle();
    if (impl.shared->options.onHandlersDrained) impl.shared->options.onHandlersDrained();
    impl.sweeper = {};
    for (auto& context : impl.contexts) context->stop();
    for (auto& thread : impl.threads) thread.join();
    // The close posted by stopAccepting may not have run before its loop stopped; a listener
    // left open would let the system accept connections that nobody serves.
    boost::system::error_code ignored;
    if (impl.acceptor) impl.acceptor->close(ignored);
  }
  impl.guards.clear();
  impl.finish({});
}

}  // namespace scanlume::httpserver
