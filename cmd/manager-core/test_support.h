#pragma once

// The manager core on a real loopback listener over a fresh data folder, peers run in-process
// (a connector, a relay, a central service), and requests written byte for byte.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/manager-core/core.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/test_support.h"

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

// An HTTP peer on a free loopback port whose routes the test registers.
class Peer {
 public:
  Peer() = default;
  void handle(std::string path, httpserver::Handler handler) {
    router_.handle(std::move(path), std::move(handler));
  }
  // Starts listening; routes are fixed from here on.
  void start();
  std::string url() const;

 private:
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
};

// The whole core (guard and route table) behind a listener, over the fixture's data folder.
class CoreTest : public runtimecfg::testing::DataDirTest {
 protected:
  void TearDown() override;

  // Builds and starts the core; options left empty get a closed connector and relay port and a
  // restart that is only counted.
  void startCore(CoreOptions options = {});

  RawResponse call(const Call& call);
  RawResponse get(std::string path) { return call(Call("GET", std::move(path))); }
  RawResponse post(std::string path, std::string body) {
    return call(Call("POST", std::move(path), std::move(body)));
  }

  Core& core() { return *core_; }
  int restarts() const { return restarts_; }

  std::unique_ptr<Core> core_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::atomic<int> restarts_ = 0;
};

json::Value bodyOf(const RawResponse& response);

}  // namespace scanlume::managercore::testing
