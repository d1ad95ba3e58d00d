/*
 * Puts a Core behind a real server and talks to it over raw connections. startCore comes first,
 * since openDataHub needs core_ and call needs the port of server_. A request goes through call,
 * and reply adds the status check and the JSON parsing. Restarts come in through the callback and
 * are counted under restartsMu_, where restarts waits for them.
 */
#include "cmd/manager-core/front/test_support.h"

#include "cmd/manager-core/front/guard.h"
#include "internal/sync/mutex.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

namespace scanlume::managercore::testing {

std::uint16_t closedPort() {
  return testsupport::freeLoopbackPort();
}

std::string closedURL() {
  return "http://127.0.0.1:" + std::to_string(closedPort());
}

void CoreTest::TearDown() {
  // The server goes first because its handler came from the core, and both go before the fixture's
  // own teardown.
  server_.reset();
  core_.reset();
  DataDirTest::TearDown();
}

void CoreTest::startCore(CoreOptions options) {
  if (options.dataDir.empty()) options.dataDir = dir_;
  // A URL equal to the default counts as not set, so even a test that passes the default on
  // purpose gets a closed port.
  if (options.connectorURL == CoreOptions{}.connectorURL) options.connectorURL = closedURL();
  if (options.relayURL == CoreOptions{}.relayURL) options.relayURL = closedURL();
  if (!options.restartConnector) {
    options.restartConnector = [this] {
      sync::Lock lock(restartsMu_);
      ++restarts_;
      restarted_.notify_all();
    };
  }
  core_ = std::make_unique<Core>(std::move(options));
  core_->registerRoutes();
  auto server = httpserver::Server::listen({}, core_->handler(std::string(kToken)));
  ASSERT_TRUE(server) << server.error().message;
  server_ = std::move(*server);
  server_->start();
}

void CoreTest::openDataHub() {
  auto started = core_->openDataHub();
  ASSERT_TRUE(started) << started.error().message;
}

json::Value CoreTest::reply(const Call& request, int wantStatus) {
  const auto response = call(request);
  EXPECT_EQ(response.status, wantStatus)
      << request.method << " " << request.path << " " << request.body << " -> " << response.body;
  return bodyOf(response);
}

int CoreTest::restarts(int atLeast) {
  sync::Lock lock(restartsMu_);
  // With atLeast 0 the condition holds at once and the current count is returned. With 1 it waits
  // for the first restart or until kPatience is over, and then returns the count as it is, so the
  // caller's check shows the real number.
  restarted_.wait_for(lock.native(), testsupport::kPatience,
                      [&]() REQUIRES(restartsMu_) { return restarts_ >= atLeast; });
  return restarts_;
}

RawResponse CoreTest::call(const Call& call) {
  httpserver::testing::RawRequest request{
      .method = call.method, .target = call.path, .host = call.host, .body = call.body};
  if (call.withToken) {
    request.headers.push_back(std::string(kSessionTokenHeader) + ": " + std::string(kToken));
  }
  // The test's own headers follow the token header and do not replace it.
  request.headers.insert(request.headers.end(), call.headers.begin(), call.headers.end());
  // Some routes run a dozen programs (the fake adb) in turn, which a loaded machine may take
  // many seconds to do.
  httpserver::testing::RawConnection connection(server_->port());
  connection.setReadLimit(testsupport::kPatience);
  connection.send(httpserver::testing::requestBytes(request));
  return connection.read();
}

json::Value bodyOf(const RawResponse& response) {
  auto value = json::parse(response.body);
  EXPECT_TRUE(value) << response.body;
  // A body that is not JSON fails the test but still yields a default Value, so the test can go
  // on.
  return value ? std::move(*value) : json::Value();
}

}  // namespace scanlume::managercore::testing
