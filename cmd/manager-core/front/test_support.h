#pragma once

// The manager core on a real loopback listener over a fresh data folder, peers run in-process
// (a connector, a relay, a central service), and requests written byte for byte.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/manager-core/front/core.h"
#include "internal/clock/deadline.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/test_support.h"
#include "internal/sync/mutex.h"

namespace scanlume::managercore::testing {

using httpserver::testing::RawResponse;

inline constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback port with nothing listening on it.
std::uint16_t closedPort();
std::string closedURL();

// One request; Host, the token and Connection: close are added unless told otherwise.
struct Call {
  Call(std::string method, std::string path, std::string body = {})
      : method(std::move(method)), path(std::move(path)), body(std::move(body)) {}

  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string host = "127.0.0.1:9098";
  bool withToken = true;
};

using httpserver::testing::Peer;

// The whole core (guard and route table) behind a listener, over the fixture's data folder.
class CoreTest : public runtimecfg::testing::DataDirTest {
 protected:
  void TearDown() override;

  // Builds the core and serves its routes (no background task runs); options left empty get a
  // closed connector and relay port and a restart that is only counted.
  void startCore(CoreOptions options = {});

  RawResponse call(const Call& call);
  RawResponse get(std::string path) { return call(Call("GET", std::move(path))); }
  RawResponse post(std::string path, std::string body) {
    return call(Call("POST", std::move(path), std::move(body)));
  }

  // The core's DataHub, opened as the start-up opens it.
  void openDataHub();
  managerstore::ManagerStore& dataHub() { return *core_->dataHub(); }
  // The reply's body, once its status is checked.
  json::Value reply(const Call& call, int wantStatus);

  Core& core() { return *core_; }
  // Restarts of the connector so far. The core ends the connector after it has sent its reply,
  // so this waits (a bounded time) until there are at least `atLeast`.
  int restarts(int atLeast = 0);

  std::unique_ptr<Core> core_;
  std::unique_ptr<httpserver::Server> server_;
  sync::Mutex restartsMu_;
  std::condition_variable restarted_;
  int restarts_ GUARDED_BY(restartsMu_) = 0;
};

json::Value bodyOf(const RawResponse& response);

// A time limit that no step of a test comes near.
inline clock::Deadline ampleLimit() {
  return clock::Deadline(clock::systemClock(), std::chrono::hours(1));
}

}  // namespace scanlume::managercore::testing
