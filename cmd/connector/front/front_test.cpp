/*
 * Runs the front over real sockets: each test gets a started connector on a temporary folder,
 * served on a free loopback port, and talks to it with raw HTTP. The test routes either read a
 * body, throw, or block on a semaphore, which lets a test fill the limiter's slots and free them
 * one at a time. Requests to the unregistered path "/nope" tell the outcomes apart: 429 means the
 * limiter refused, 404 means the request got through to the router. The clients use different
 * loopback addresses, which the limiter counts as different callers.
 */
#include "cmd/connector/front/front.h"

#include <gtest/gtest.h>

#include <memory>
#include <semaphore>
#include <stdexcept>
#include <vector>

#include "cmd/connector/front/connector.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"
#include "internal/version/version.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::connector {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::RawConnection;
using httpserver::testing::RawResponse;

// Reads the whole body and tells how much arrived.
void readBody(Request& request, ResponseWriter& w) {
  // 64 MiB is far above both caps of the front, so a read that fails for size was stopped by the
  // front's cap and not by this limit.
  auto body = request.readAll(64 << 20);
  if (!body) return httpserver::writeTextError(w, 400, body.error().message);
  w.write("read " + std::to_string(body->size()));
}

// A connector of its own over a fresh data folder, plus test routes, on a loopback port: the
// front's real limits and routes.
class FrontTest : public ::testing::Test {
 protected:
  // The test routes are added and the handler is built before the server starts, so no request
  // meets a router that is still changing.
  void SetUp() override {
    connector_.start();
    connector_.router.handle("/test/read", readBody);
    connector_.router.handle("/api/store-gateway/v1/images/", readBody);
    connector_.router.handle("/test/throw",
                             [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
    connector_.router.handle("/test/hold", [this](Request&, ResponseWriter& w) {
      // Blocks inside the handler, which keeps the limiter's slot taken until the gate gives a
      // permit.
      gate_.acquire();
      w.write("released");
    });
    auto server = httpserver::Server::listen(serverOptions("127.0.0.1:0"), connector_.handler());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }

  // Held requests end before the server waits for its handlers.
  void TearDown() override { gate_.release(kGateCapacity); }

  std::uint16_t port() const { return server_->port(); }

  // A request that holds its slot until the test lets one held request go.
  std::unique_ptr<RawConnection> hold(std::string_view source) {
    // Returns once the request is sent, without waiting for it to be admitted; call waitForActive
    // before relying on the slot being taken.
    auto connection = std::make_unique<RawConnection>(port(), source);
    EXPECT_TRUE(connection->send("GET /test/hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    return connection;
  }

  void waitForActive(std::int64_t count) {
    // Requests are admitted and released on the server's threads, so the count is polled. The
    // assertion after it reports the actual count when the wait runs out.
    testsupport::eventually([&] { return connector_.requestLimiter.active() == count; });
    ASSERT_EQ(connector_.requestLimiter.active(), count);
  }

  RawResponse get(std::string_view target, std::string_view source = "127.0.0.1") {
    RawConnection connection(port(), source);
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return connection.read();
  }

  // Sends a POST that declares `length` bytes; the body follows only when `send` is set.
  RawResponse post(std::string_view target, std::size_t length, bool sendBody) {
    RawConnection connection(port());
    connection.send("POST " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                    std::to_string(length) + "\r\n\r\n");
    if (sendBody) connection.send(std::string(length, 'b'));
    return connection.read();
  }

  // Far more permits than a test holds requests, so one release in TearDown frees them all. The
  // count must be back at 0 by then, since a semaphore may not be raised above its maximum: a test
  // that releases a permit has to see a held request use it.
  static constexpr std::ptrdiff_t kGateCapacity = 1 << 20;
  std::counting_semaphore<kGateCapacity> gate_{0};
  testsupport::TempDir dir_;
  clock::ManualClock clock_;
  // LAN discovery on a port of its own, so tests running at once do not compete for 8096.
  Connector connector_{{.dataDir = dir_.path(),
                        .clock = &clock_,
                        .lanDiscovery = {.address = "127.0.0.1", .port = 0, .rebind = {}}}};
  // Declared last so that it is destroyed first: its handlers use the connector and the gate, and
  // the connector in turn uses the clock and the folder.
  std::unique_ptr<httpserver::Server> server_;
};

// Checks a refusal the front writes itself, including the version header, which shows that the
// refusal passed through withVersionHeader.
void expectFrontRefusal(RawResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.headers["x-scanlume-connector"], kVersion);
  EXPECT_EQ(response.headers["cache-control"], "no-store");
  EXPECT_EQ(response.headers["content-type"], "application/json; charset=utf-8");
}

TEST_F(FrontTest, AdmitsTwentyFourRequestsPerClient) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 24; ++i) held.push_back(hold("127.0.0.2"));
  waitForActive(24);

  auto refused = get("/nope", "127.0.0.2");
  expectFrontRefusal(refused, 429, "{\"detail\":\"too_many_requests\"}\n");
  EXPECT_EQ(refused.headers["retry-after"], "1");
  // Another address is still admitted while the first one is full; the 404 comes from the router
  // behind the limiter.
  EXPECT_EQ(get("/nope", "127.0.0.3").status, 404);

  // One held request ends; its client gets a slot again.
  gate_.release();
  // The slot is given back only when the held handler returns, so asking again before the count
  // drops to 23 could still meet a 429.
  waitForActive(23);
  EXPECT_EQ(get("/nope", "127.0.0.2").status, 404);
}

TEST_F(FrontTest, AdmitsOneHundredTwentyEightRequestsInAll) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 128; ++i) held.push_back(hold("127.0.1." + std::to_string(10 + i % 6)));
  waitForActive(128);
  // This address holds nothing, so only the total of 128 can refuse it.
  auto refused = get("/nope", "127.0.0.60");
  expectFrontRefusal(refused, 429, "{\"detail\":\"too_many_requests\"}\n");
}

TEST_F(FrontTest, AFailingHandlerReleasesItsSlot) {
  auto response = get("/test/throw");
  EXPECT_EQ(response.status, 500);
  // No wait is needed: the slot is released while the exception unwinds through withRequestLimits,
  // before the server can turn it into the 500 just read.
  EXPECT_EQ(connector_.requestLimiter.active(), 0);
}

// Each cap is tried at its last allowed length and one byte above: 4 * 1024 * 1024 = 4194304, and
// 16 * 1024 * 1024 + 1 = 16777217 for images. The image path without a trailing part shares the
// larger cap, while "imagesx" does not.
TEST_F(FrontTest, CapsDeclaredBodiesByPath) {
  struct Case {
    std::string_view target;
    std::size_t length;
    int status;
  } cases[] = {
      {"/test/read", 4194304, 200},
      {"/test/read", 4194305, 413},
      {"/api/store-gateway/v1/images/abc", 16777217, 200},
      {"/api/store-gateway/v1/images/abc", 16777218, 413},
      {"/api/store-gateway/v1/images", 16777218, 413},
      {"/api/store-gateway/v1/imagesx", 4194305, 413},
  };
  for (const auto& c : cases) {
    // Cases that expect 413 send only the headers, so the refusal has to come from the declared
    // length, before any of the body arrives.
    auto response = post(c.target, c.length, c.status != 413);
    if (c.status == 413) {
      expectFrontRefusal(response, 413, "{\"detail\":\"request_too_large\"}\n");
    } else {
      EXPECT_EQ(response.status, c.status) << c.target;
      EXPECT_EQ(response.body, "read " + std::to_string(c.length)) << c.target;
    }
  }
}

// Builds a request whose body length is not declared, in chunks of at most 1 MiB. For 4194305
// bytes that is four chunks with the size line "100000" and one with "1", then the empty chunk
// that ends the body.
std::string chunked(std::string_view method, std::size_t length) {
  std::string request =
      std::string(method) + " /test/read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t piece = 1 << 20;
  for (std::size_t sent = 0; sent < length; sent += piece) {
    const std::size_t size = std::min(piece, length - sent);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    request += line + std::string(size, 'c') + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// Without a Content-Length the 413 check does not apply. The cap shows up as a failed read inside
// the handler instead, which readBody answers with 400 and the read's own message.
TEST_F(FrontTest, CapsUndeclaredBodiesWhileTheyAreRead) {
  RawConnection atCap(port());
  atCap.send(chunked("POST", 4194304));
  EXPECT_EQ(atCap.read().body, "read 4194304");

  RawConnection overCap(port());
  overCap.send(chunked("POST", 4194305));
  auto refused = overCap.read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "http: request body too large\n");
  EXPECT_TRUE(overCap.closedByPeer());

  // A GET body is not the front's business.
  RawConnection get(port());
  // 5 << 20 is 5242880 bytes, above the 4 MiB cap, and still arrives whole because limitBody is
  // skipped for GET.
  get.send(chunked("GET", 5 << 20));
  EXPECT_EQ(get.read().body, "read 5242880");
}

TEST_F(FrontTest, LoopbackOnlyRoutesRefuseOtherCallersBeforeAnythingElse) {
  const std::string loopbackOnly = "{\"detail\":\"loopback_only\",\"ok\":false}\n";
  const std::string localOnly = "{\"detail\":\"local_only\"}\n";
  // Methods the routes do not serve, too: the caller is tested first.
  struct Case {
    std::string_view method;
    std::string_view path;
    const std::string& refusal;
  } cases[] = {
      {"GET", "/api/runtime/status", loopbackOnly},
      {"POST", "/api/edge/status", loopbackOnly},
      {"GET", "/api/local/devices", loopbackOnly},
      {"POST", "/api/local/device/pending", loopbackOnly},
      {"GET", "/api/local/device/claim-pending", loopbackOnly},
      {"POST", "/api/local/device/provisioning-info", loopbackOnly},
      {"GET", "/api/local/device/arm-provisioning", loopbackOnly},
      {"POST", "/api/local/device/name", loopbackOnly},
      {"GET", "/api/local/device/activate", localOnly},
      {"GET", "/api/local/device/network", localOnly},
      {"GET", "/api/local/device/vnc", localOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Ends at the Host header's name so that both requests below are the same except for the host:
    // the LAN address must give 403 and the loopback address must not.
    const std::string request = std::string(c.method) + " " + std::string(c.path) +
                                " HTTP/1.1\r\nContent-Length: 0\r\nHost: ";
    auto fromLAN = httpserver::testing::exchange(port(), request + "192.168.1.5:8096\r\n\r\n");
    expectFrontRefusal(fromLAN, 403, c.refusal);
    auto fromLoopback = httpserver::testing::exchange(port(), request + "127.0.0.1:8096\r\n\r\n");
    // Only 403 is ruled out, because some of these methods are not served by their route and the
    // other replies differ from route to route.
    EXPECT_NE(fromLoopback.status, 403);
  }
}

// Covers replies that no registered handler writes: the 404 for an unknown path and the redirect
// that adds the missing slash and keeps the query.
TEST_F(FrontTest, EveryReplyCarriesTheVersion) {
  auto missing = get("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers["x-scanlume-connector"], kVersion);

  auto moved = get("/api/mk500?barcode=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/api/mk500/?barcode=1");
  EXPECT_EQ(moved.headers["x-scanlume-connector"], kVersion);
}

}  // namespace
}  // namespace scanlume::connector
