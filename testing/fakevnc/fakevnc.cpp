/*
 * Runs a small TCP server on threads. One thread accepts connections and starts another for each,
 * which sends the greeting, runs the caller's handler or echoes, and then closes its socket. The
 * accept count, the open sockets and the thread list are shared under one mutex. Dropping
 * connections and destruction only shut served sockets down, so blocked reads return and the
 * serving threads do the closing.
 */
#include "internal/sync/mutex.h"
#include "testing/fakevnc/fakevnc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

namespace scanlume::fakevnc {

// send() may take only part of the data, so the loop drops what went and sends the rest: if 5 of
// 12 bytes go, 7 remain. MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE that
// would end the process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {

void echo(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0 || !sendAll(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
  }
}

}  // namespace

struct Terminal::Impl {
  Options options;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable sync::Mutex mu;
  mutable std::condition_variable changed;
  std::size_t accepted GUARDED_BY(mu) = 0;
  std::set<int> open GUARDED_BY(mu);  // connections still served
  std::vector<std::thread> serving GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      sync::Lock lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      open.insert(fd);
      changed.notify_all();
      serving.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    if (sendAll(fd, kGreeting)) {
      if (options.serve) {
        options.serve(fd);
      } else {
        echo(fd);
      }
    }
    sync::Lock lock(mu);
    // Erasing and closing under one lock keeps dropConnections() from shutting down a descriptor
    // number the system has already reused.
    open.erase(fd);
    ::close(fd);
  }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::~Terminal() {
  ::shutdown(impl_->listener, SHUT_RDWR);
  // The acceptor must end first: after that no thread can be added to the list swapped out below.
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> serving;
  {
    sync::Lock lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    serving.swap(impl_->serving);
  }
  // Joined without the lock, because serve() needs it to finish.
  for (auto& thread : serving) thread.join();
}

Result<std::unique_ptr<Terminal>> Terminal::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (impl->listener < 0 ||
      ::inet_pton(AF_INET, impl->options.host.c_str(), &address.sin_addr) != 1 ||
      ::bind(impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener, 64) != 0) {
    if (impl->listener >= 0) ::close(impl->listener);
    return fail("fake vnc: cannot listen on " + impl->options.host);
  }
  // The address was bound with port 0, so the system chose a free port, which is read back here.
  socklen_t size = sizeof address;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &size);
  impl->port = ntohs(address.sin_port);
  impl->acceptor = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

std::uint16_t Terminal::port() const {
  return impl_->port;
}

std::size_t Terminal::connections() const {
  sync::Lock lock(impl_->mu);
  return impl_->accepted;
}

// Counts connections since the start, closed ones included; false when the time runs out first.
bool Terminal::waitConnections(std::size_t count, std::chrono::milliseconds wait) const {
  sync::Lock lock(impl_->mu);
  return impl_->changed.wait_for(lock.native(), wait,
                                 [&]() REQUIRES(impl_->mu) { return impl_->accepted >= count; });
}

void Terminal::dropConnections() {
  sync::Lock lock(impl_->mu);
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace scanlume::fakevnc
