#include "manager/shell/core/reverse_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/clock/manual_clock.h"
#include "internal/clock/pause_recording_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpclient/dropping_peer_test_support.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "internal/version/version.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;

// The proxy on a loopback listener of its own, in front of a fake core (or of nothing). The
// service's supervisor runs, so a core that refuses is waited for; the waits pass at once on
// `pauses` unless a test gives a clock of its own.
struct ProxyTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  clock::PauseRecordingClock pauses{clock::SystemTime()};

  std::unique_ptr<httpserver::Server> serveProxy(const std::string& coreAddress,
                                                 clock::Clock* waits = nullptr) {
    client = std::make_unique<CoreClient>(folder, coreAddress, http);
    proxy = std::make_unique<ReverseProxy>(
        *client, RestartWait(waits ? *waits : pauses, RestartWait::kPatience, RestartWait::kPause,
                             [] { return true; }));
    httpserver::ServerOptions options;
    options.writeTimeout = std::chrono::hours(1);
    auto listening = httpserver::Server::listen(options, proxy->handler());
    (*listening)->start();
    return std::move(*listening);
  }
  std::unique_ptr<CoreClient> client;
  std::unique_ptr<ReverseProxy> proxy;
};

// The page's receive buffer: set, so that the kernel does not grow it.
constexpr int kPageReceiveBuffer = 256 << 10;

// The largest buffer this kernel lets one TCP socket grow to by itself, for receiving or for
// sending (the last of the three figures in /proc/sys/net/ipv4/tcp_rmem or tcp_wmem).
std::uint64_t tcpBufferMax(const char* which) {
  std::ifstream limits(std::string("/proc/sys/net/ipv4/") + which);
  std::uint64_t least = 0, initial = 0, most = 0;
  limits >> least >> initial >> most;
  return most;
}

std::uint16_t portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// What the kernel holds on this process's TCP connections that have an end on one of the ports:
// the bytes each socket has received and not handed out yet, and those it has not sent or not
// had acknowledged yet. Listeners hold no bytes and have no peer, so they are passed over.
std::uint64_t queuedOnConnectionsTo(std::initializer_list<std::uint16_t> ports) {
  std::uint64_t queued = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t typeSize = sizeof type;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      continue;
    }
    if (std::ranges::none_of(ports, [&](std::uint16_t port) {
          return portOf(local) == port || portOf(peer) == port;
        })) {
      continue;
    }
    int received = 0;
    int unsent = 0;
    if (::ioctl(fd, SIOCINQ, &received) == 0) queued += static_cast<std::uint64_t>(received);
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0) queued += static_cast<std::uint64_t>(unsent);
  }
  return queued;
}

// A plain socket for reading a reply at the test's own pace.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kPageReceiveBuffer, sizeof kPageReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads the reply's head, and whatever of the body came with it.
  bool readHead() {
    char buffer[65536];
    for (std::size_t end; (end = head_.find("\r\n\r\n")) == std::string::npos;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = head_.find("\r\n\r\n") + 4;
    checkPattern(std::string_view(head_).substr(end));
    head_.resize(end);
    return true;
  }
  // Reads on until `total` bytes of the body have come; false at an early end.
  bool readBody(std::uint64_t total) {
    char buffer[65536];
    while (bodyBytes_ < total) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      checkPattern(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return true;
  }
  const std::string& head() const { return head_; }
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  bool patternHeld() const { return patternHeld_; }

 private:
  void checkPattern(std::string_view data) {
    for (const char c : data) {
      if (c != fakemanagercore::streamByte(bodyBytes_)) patternHeld_ = false;
      ++bodyBytes_;
    }
  }
  int fd_;
  bool connected_ = false;
  bool patternHeld_ = true;
  std::string head_;
  std::uint64_t bodyBytes_ = 0;
};

TEST_F(ProxyTest, CoreSeesItsHostTheTokenAndNoBrowserHeaders) {
  auto server = serveProxy(core.address());
  const std::string request =
      "GET /api/headers?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8097\r\n"
      "Origin: http://127.0.0.1:8097\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Dest: empty\r\nSec-Fetch-User: ?1\r\nX-Corvel-Manager-Session: page\r\n"
      "Connection: keep-alive, X-Hop\r\nX-Hop: dropped\r\nX-Page: kept\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    auto reply = exchange(server->port(), request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto seen = json::parse(reply.body);
    ASSERT_TRUE(seen);
    const json::Value& headers = *seen->find("headers");
    EXPECT_EQ(seen->find("target")->asString(), "/api/headers?x=1");
    EXPECT_EQ(headers.find("host")->asString(), "127.0.0.1:9098");
    EXPECT_EQ(headers.find("x-corvel-manager-core-token")->asString(), core.token());
    EXPECT_EQ(headers.find("x-forwarded-for")->asString(), "127.0.0.1");
    EXPECT_EQ(headers.find("x-corvel-manager-session")->asString(), "page");
    EXPECT_EQ(headers.find("x-page")->asString(), "kept");
    for (std::string_view gone : {"origin", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest",
                                  "sec-fetch-user", "x-hop", "connection"}) {
      EXPECT_EQ(headers.find(gone), nullptr) << gone;
    }
    // A restarted core is followed by the very next call.
    core.newToken();
  }
}

// The token file changed in place, removed and made again: each call carries what the file
// holds at that moment (the core refuses any other token), however the file was changed.
TEST_F(ProxyTest, EachCallCarriesTheTokenTheFileHoldsThen) {
  auto server = serveProxy(core.address());
  const auto status = [&] {
    return exchange(server->port(), "GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n").status;
  };
  const auto writeInPlace = [&](const std::string& content) {
    std::ofstream file(folder.coreToken(), std::ios::in | std::ios::out | std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  };
  const std::string token = core.token();
  EXPECT_EQ(status(), 200);
  writeInPlace(std::string(64, 'e'));
  EXPECT_EQ(status(), 401);
  writeInPlace(token);
  EXPECT_EQ(status(), 200);
  std::filesystem::remove(folder.coreToken());
  EXPECT_EQ(status(), 401);
  ASSERT_TRUE(files::writeFileAtomic(folder.coreToken(), token + "\n", 0600));
  EXPECT_EQ(status(), 200);
}

// A core that accepts only its own token and records the token of every call. Restarting, it
// writes that token to the file when a call with the one the proxy read before comes in: the
// new core took over between the proxy's read and the call's arrival.
class RestartingCore {
 public:
  RestartingCore(std::filesystem::path tokenFile, std::string token, bool restarts)
      : tokenFile_(std::move(tokenFile)), token_(std::move(token)), restarts_(restarts) {
    auto listening = httpserver::Server::listen({}, [this](httpserver::Request& request,
                                                           httpserver::ResponseWriter& w) {
      const std::string sent = request.headers.get("X-Corvel-Manager-Core-Token");
      {
        sync::Lock lock(mu_);
        seen_.push_back(sent);
      }
      w.header().set("Content-Type", "application/json");
      if (sent != token_) {
        if (restarts_) {
          EXPECT_TRUE(files::writeFileAtomic(tokenFile_, token_ + "\n", 0600));
        }
        w.writeHeader(401);
        w.write(R"({"ok":false,"error":"local_session_required"})");
        return;
      }
      w.writeHeader(200);
      w.write(R"({"ok":true})");
    });
    server_ = std::move(*listening);
    server_->start();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> seen() const {
    sync::Lock lock(mu_);
    return seen_;
  }

 private:
  const std::filesystem::path tokenFile_;
  const std::string token_;
  const bool restarts_;
  mutable sync::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::unique_ptr<httpserver::Server> server_;
};

// A call refused for a token the file no longer holds goes again once with the new one, when it
// can go twice; any other refusal reaches the page as the core gave it.
TEST_F(ProxyTest, CallRefusedForAReplacedTokenGoesAgainWithTheNewOne) {
  const std::string before(64, 'a');
  const std::string after(64, 'b');
  struct Case {
    const char* name;
    std::string request;
    bool restarts;
    int status;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"GET during a restart", "GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n", true, 200,
       {before, after}},
      {"POST without a body during a restart",
       "POST /api/restart HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true, 200,
       {before, after}},
      // Its body went to the first core already.
      {"POST with a body during a restart",
       "POST /api/config HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", true, 401,
       {before}},
      {"GET with the current token refused", "GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n",
       false, 401, {before}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::writeFileAtomic(folder.coreToken(), before + "\n", 0600));
    RestartingCore restarting(folder.coreToken(), after, c.restarts);
    auto server = serveProxy(restarting.address());
    auto reply = exchange(server->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"ok":false,"error":"local_session_required"})");
    }
    EXPECT_EQ(restarting.seen(), c.seen);
  }
}

TEST_F(ProxyTest, CoresRepliesComeBackUnchanged) {
  auto server = serveProxy(core.address());
  auto failed =
      exchange(server->port(), "GET /api/fail?status=418&body=teapot HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(failed.status, 418);
  EXPECT_EQ(failed.body, "teapot");
  EXPECT_EQ(failed.headers.at("content-type"), "text/plain; charset=utf-8");
  auto missing = exchange(server->port(), "GET /api/job?id=x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// A reply to HEAD declares a length and carries no body: the kept connection to the core stays
// in step with the replies that follow.
TEST_F(ProxyTest, HeadRepliesLeaveTheCoreConnectionInStep) {
  auto server = serveProxy(core.address());
  httpserver::testing::RawConnection page(server->port());
  ASSERT_TRUE(page.send("HEAD /api/stream?bytes=1000 HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto head = page.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "1000");
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(page.send("GET /api/stream?bytes=5 HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto got = page.read();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "abcde");
}

// A core that stays away is waited for as long as a restart may take, and then the page gets
// the 502 with the refusal's text.
TEST_F(ProxyTest, UnreachableCoreGets502WithTheManagersTextAfterTheWait) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  auto server = serveProxy(address);
  auto reply = exchange(server->port(), "GET /api/config HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"Рабочее ядро Manager v" + std::string(kVersion) +
                            " недоступно: GET http://" + address + "/api/config: dial tcp " +
                            address + ": connect: connection refused\"}\n")
      << reply.body;
  EXPECT_FALSE(reply.headers.contains("cache-control"));
  const auto waited = pauses.pauses();
  EXPECT_EQ(std::accumulate(waited.begin(), waited.end(), clock::Duration()),
            RestartWait::kPatience);
}

// The core's port refuses while the supervisor restarts the core; the restarted core listens
// once the proxy has been refused and waits. The page's write goes to it once, with its body and
// with the token that core wrote.
TEST_F(ProxyTest, WriteRefusedAtConnectGoesOnceWhenTheRestartedCoreListens) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  clock::ManualClock waits;
  auto server = serveProxy(address, &waits);
  const std::string body(100 << 10, 'w');
  httpserver::testing::RawResponse reply;
  std::jthread page([&] {
    reply = exchange(server->port(), "POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(waits.waitForSleepers(1));
  fakemanagercore::FakeCore restarted(dir.path(), address);
  waits.advance(RestartWait::kPause);
  page.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(crypto::sha256Hex(body)), std::string::npos) << reply.body;
  EXPECT_EQ(restarted.calls(), 1);
  EXPECT_EQ(restarted.uploaded(), body.size());
  EXPECT_EQ(restarted.refusedTokens(), 0);
}

// A write that reached the core may have been carried out before the core ended under it: the
// page gets the 502 at once, and the write is not sent again, although the core's port refuses
// afterwards as in a restart.
TEST_F(ProxyTest, WriteTheCoreEndedUnderIsNotSentAgain) {
  httpclient::testing::DroppingPeer peer(httpclient::testing::DroppingPeer::Afterwards::refuse);
  auto server = serveProxy(peer.address());
  httpserver::testing::RawConnection page(server->port());
  ASSERT_TRUE(page.send("GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(page.read().status, 200);  // the core connection the write finds kept
  ASSERT_TRUE(page.send("POST /api/config HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(page.read().status, 502);
  EXPECT_EQ(peer.arrivals(), 2);
  EXPECT_TRUE(pauses.pauses().empty());
}

// A page that reads slowly holds the core back instead of the proxy holding the body: with the
// reader stalled, what the core has handed out and the page has not read lies in the kernel's
// queues of the two connections, all but a few pieces in flight. The body is larger than those
// queues could ever hold, so the core must have been stopped.
TEST_F(ProxyTest, DownloadStreamsWithBoundedBuffering) {
  // The proxy's own read and write pieces, and the core's, are far below this.
  constexpr std::int64_t kHeldOutsideTheKernel = 2 << 20;
  const std::uint64_t socketsCouldHold = 2 * tcpBufferMax("tcp_wmem") +
                                         2 * tcpBufferMax("tcp_rmem") +
                                         static_cast<std::uint64_t>(kHeldOutsideTheKernel);
  const std::uint64_t total = std::max<std::uint64_t>(100ull << 20, 2 * socketsCouldHold);
  auto server = serveProxy(core.address());
  const auto corePort = static_cast<std::uint16_t>(
      std::stoul(core.address().substr(core.address().rfind(':') + 1)));
  SlowReader page(server->port());
  ASSERT_TRUE(page.connected());
  ASSERT_TRUE(page.send("GET /api/stream?bytes=" + std::to_string(total) +
                        " HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(page.readHead());
  ASSERT_TRUE(page.readBody(1 << 20));
  EXPECT_NE(page.head().find("Content-Length: " + std::to_string(total)), std::string::npos)
      << page.head();

  // Settled: neither the core's count nor the queues move any more.
  std::pair<std::uint64_t, std::uint64_t> last{~0ull, ~0ull};
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const std::pair now{core.streamed(), queuedOnConnectionsTo({server->port(), corePort})};
        const bool settled = now == last;
        last = now;
        return settled;
      },
      testsupport::kPatience, std::chrono::milliseconds(300)));
  const auto [streamed, queued] = last;
  EXPECT_LT(streamed, total);
  const std::int64_t heldOutside = static_cast<std::int64_t>(streamed) -
                                   static_cast<std::int64_t>(page.bodyBytes()) -
                                   static_cast<std::int64_t>(queued);
  EXPECT_LT(heldOutside, kHeldOutsideTheKernel)
      << "handed out " << streamed << ", read " << page.bodyBytes() << ", queued " << queued;

  ASSERT_TRUE(page.readBody(total));
  EXPECT_EQ(page.bodyBytes(), total);
  EXPECT_TRUE(page.patternHeld());
}

TEST_F(ProxyTest, UploadsStreamToTheCoreSizedOrChunked) {
  auto server = serveProxy(core.address());
  const std::string body(20 << 20, 'q');
  const std::string digest = crypto::sha256Hex(body);
  auto sized = exchange(server->port(), "POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(sized.status, 200) << sized.body;
  EXPECT_NE(sized.body.find(digest), std::string::npos) << sized.body;

  const std::string chunked =
      "POST /api/upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto reply = exchange(server->port(), chunked);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(crypto::sha256Hex("hello world")), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace scanlume::manager
