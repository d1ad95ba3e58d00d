#include "internal/httpclient/connection_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/text/ascii.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::httpclient {
namespace {

struct Answer {
  int status = 0;
  std::string body;
};

Result<Answer> call(ConnectionPool& connections, std::string method, std::string target,
                    const std::string& token = {}, const std::string& body = {}) {
  PooledCall request{.method = std::move(method), .target = std::move(target), .headers = {}};
  request.headers.set("Host", "127.0.0.1:9098");
  request.headers.set("X-Corvel-Manager-Core-Token", token);
  std::size_t offset = 0;
  if (!body.empty()) {
    request.body = [&](std::span<char> into) -> Result<std::size_t> {
      const std::size_t count = std::min(into.size(), body.size() - offset);
      std::copy_n(body.data() + offset, count, into.data());
      offset += count;
      return count;
    };
    request.bodySize = body.size();
  }
  Answer answer;
  auto sent = connections.exchange(request, {.onHead =
                                                 [&](int status, const httpheaders::Headers&) {
                                                   answer.status = status;
                                                   return true;
                                                 },
                                             .onData =
                                                 [&](std::string_view data) {
                                                   answer.body.append(data);
                                                   return true;
                                                 }});
  if (!sent) return std::unexpected(sent.error());
  return answer;
}

// Calls go out on one kept connection; when the core restarts, the connection it closed is
// replaced without the caller noticing, for a GET (sent again) and for a call with a body
// (which cannot be sent twice, so the connection is checked before it goes).
TEST(ConnectionPoolTest, KeptConnectionsAreReusedAndReplacedAfterARestart) {
  testsupport::TempDir dir;
  auto core = std::make_unique<fakemanagercore::FakeCore>(dir.path());
  const std::string address = core->address();
  ConnectionPool connections(address);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(call(connections, "GET", "/api/status", core->token()).value().status, 200);
  }
  EXPECT_EQ(connections.opened(), 1u);

  core.reset();
  core = std::make_unique<fakemanagercore::FakeCore>(dir.path(), address);
  EXPECT_EQ(call(connections, "GET", "/api/status", core->token()).value().status, 200);
  EXPECT_EQ(connections.opened(), 2u);

  core.reset();
  core = std::make_unique<fakemanagercore::FakeCore>(dir.path(), address);
  const std::string body(300 * 1024, 'u');
  const Answer uploaded = call(connections, "POST", "/api/upload", core->token(), body).value();
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_NE(uploaded.body.find(crypto::sha256Hex(body)), std::string::npos) << uploaded.body;
  EXPECT_EQ(connections.opened(), 3u);
}

// A core that breaks its first connection on purpose, speaking just enough HTTP/1.1. Every
// connection's first request is answered 200 "ok"; then the first connection is closed at once
// (as a restarted core's are), or its next request is read and the connection closed without an
// answer (as by a core ending under a call). Later connections close after their answer.
class BreakingCore {
 public:
  enum class Break { whileIdle, underACall };

  explicit BreakingCore(Break how) : how_(how) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~BreakingCore() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool firstClosed() const { return firstClosed_; }
  // How often a request line ("POST /api/x HTTP/1.1") arrived.
  [[nodiscard]] long seen(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::ranges::count(lines_, line);
  }

 private:
  void serve() {
    for (int connections = 0;; ++connections) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string pending;
      if (readRequest(fd, pending, true)) {
        static constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(fd, kOK.data(), kOK.size(), MSG_NOSIGNAL);
        if (connections == 0 && how_ == Break::underACall) readRequest(fd, pending, false);
      }
      ::close(fd);
      if (connections == 0) firstClosed_ = true;
    }
  }

  // Reads one request's head, and its body when asked; records its request line.
  bool readRequest(int fd, std::string& pending, bool withBody) {
    std::size_t end = 0;
    char piece[4096];
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
      if (got <= 0) return false;
      pending.append(piece, static_cast<std::size_t>(got));
    }
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string lower = text::toLowerAscii(head);
    const std::size_t length = lower.find("content-length:");
    std::size_t bodySize = length == std::string::npos ? 0 : std::stoul(lower.substr(length + 15));
    while (withBody && pending.size() < bodySize) {
      const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
      if (got <= 0) return false;
      pending.append(piece, static_cast<std::size_t>(got));
    }
    if (withBody) pending.erase(0, bodySize);
    return true;
  }

  const Break how_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> firstClosed_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// A call reaches the core twice only when it is a GET (or HEAD) without a body: any other call
// may have started something there. When the core closed the kept connection before the call,
// every call goes once on a new connection; when it broke the connection after reading the
// call, a GET goes again and any other call fails.
TEST(ConnectionPoolTest, OnlyARepeatableCallReachesTheCoreTwice) {
  using Break = BreakingCore::Break;
  struct Case {
    Break how;
    std::string method;
    std::string body;
    bool answered;
    long seen;
  };
  const std::vector<Case> cases = {
      {Break::whileIdle, "GET", "", true, 1},
      {Break::whileIdle, "POST", "", true, 1},
      {Break::whileIdle, "POST", std::string(1000, 'b'), true, 1},
      {Break::underACall, "GET", "", true, 2},
      {Break::underACall, "POST", "", false, 1},
      {Break::underACall, "DELETE", "", false, 1},
      {Break::underACall, "POST", std::string(1000, 'b'), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.body.empty() ? "" : " with a body") +
                 (c.how == Break::whileIdle ? ", closed while idle" : ", broken under the call"));
    BreakingCore core(c.how);
    ConnectionPool connections(core.address());
    ASSERT_EQ(call(connections, "GET", "/api/status").value().status, 200);
    if (c.how == Break::whileIdle) {
      ASSERT_TRUE(testsupport::eventually([&] { return core.firstClosed(); }));
    }

    const auto reply = call(connections, c.method, "/api/run", {}, c.body);
    EXPECT_EQ(reply.has_value(), c.answered);
    if (reply) {
      EXPECT_EQ(reply->body, "ok");
    }
    EXPECT_EQ(core.seen(c.method + " /api/run HTTP/1.1"), c.seen);
  }
}

}  // namespace
}  // namespace scanlume::httpclient
