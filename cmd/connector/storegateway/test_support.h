#pragma once

// The store gateway on a real listener over a fresh data folder with its own DataHub, a manual
// clock and a configuration the test sets, and a client that speaks to it as the 1C side does.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/connector/storegateway/gateway.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "testing/support/temp_dir.h"

namespace scanlume::storegateway::testing {

using httpserver::testing::RawConnection;
using httpserver::testing::RawResponse;

struct Call {
  Call(std::string method, std::string path, std::string body = {})
      : method(std::move(method)), path(std::move(path)), body(std::move(body)) {}

  std::string method;
  std::string path;  // below /api/store-gateway/v1/
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines besides Host and Content-Length
  std::string source = "127.0.0.1";  // the caller's address
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  json::Value json;  // null unless the body is JSON

  // The member at a path of keys; null when it is absent.
  json::Value at(std::initializer_list<std::string_view> keys) const {
    const json::Value* value = &json;
    for (std::string_view key : keys) {
      value = value->find(key);
      if (!value) return {};
    }
    return *value;
  }
  json::Value operator[](std::string_view key) const { return at({key}); }
  std::string detail() const {
    const json::Value value = at({"detail"});
    return value.isString() ? value.asString() : "";
  }
};

struct ServerOptions {
  std::string address = "127.0.0.1:0";
  // Where the data folder is made (the machine's temporary folder when empty).
  std::filesystem::path base{};
  // A data folder whose content the new one starts with, as a restart finds the disk.
  std::filesystem::path seed{};
  // Leaves the DataHub closed, as after a failed start.
  bool withoutHub = false;
  // Counts the full uploads handed on (fullUploads) instead of queueing them in the gateway's
  // own upload queue.
  bool countUploads = true;
};

class GatewayServer {
 public:
  explicit GatewayServer(ServerOptions options = {})
      : dir(options.base.empty() ? std::filesystem::temp_directory_path() : options.base) {
    if (!options.seed.empty()) {
      std::filesystem::copy(options.seed, dir.path(), std::filesystem::copy_options::recursive);
    }
    if (!options.withoutHub) {
      HubOptions hubOptions;
      hubOptions.clock = &clock;
      hubOptions.loadConfig = [this] { return Result<runtimecfg::RuntimeConfig>(config); };
      auto hub = openHub(dir.path(), std::move(hubOptions));
      EXPECT_TRUE(hub) << hub.error().message;
      if (hub) hub_ = std::move(*hub);
    }
    GatewayContext context;
    context.dataDir = dir.path();
    context.clock = &clock;
    context.hub = &hub_;
    context.pairingLimiter = &pairingLimiter;
    context.loadConfig = [this] { return Result<runtimecfg::RuntimeConfig>(config); };
    if (options.countUploads) {
      context.uploads.queueFull = [this](std::string, std::string, std::int64_t, std::int64_t,
                                         std::vector<api2::Product> items) {
        fullUploads.push_back(items.size());
      };
    }
    gateway = std::make_unique<Gateway>(std::move(context));
    gateway->registerRoutes(router_);
    auto server = httpserver::Server::listen({.address = options.address}, router_.handler());
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return;
    server_ = std::move(*server);
    server_->start();
  }

  ~GatewayServer() {
    if (server_) server_->stop();
    // The gateway's background tasks use the DataHub: they end before the hub goes, as in the
    // connector, where the hub is declared first.
    gateway.reset();
  }

  managerstore::ManagerStore& store() { return *hub_.store(); }
  catalogdb::CatalogStore& catalog() { return *hub_.catalog(); }
  const Hub& hub() const { return hub_; }

  // Sends the call on a connection of its own and leaves the reply unread.
  std::unique_ptr<RawConnection> send(const Call& call) const {
    auto connection = std::make_unique<RawConnection>(server_->port(), call.source);
    EXPECT_TRUE(connection->connected()) << "from " << call.source;
    EXPECT_TRUE(connection->send(
        httpserver::testing::requestBytes({.method = call.method,
                                           .target = std::string(kRoutePrefix) + call.path,
                                           .headers = call.headers,
                                           .body = call.body})));
    return connection;
  }

  Reply call(const Call& call) const {
    RawResponse raw = send(call)->read(call.method == "HEAD");
    Reply reply{raw.status, std::move(raw.headers), std::move(raw.body), {}};
    if (auto parsed = json::parse(reply.body)) reply.json = std::move(*parsed);
    return reply;
  }

  // A call of a paired client: its token in X-Corvel-Store-Gateway-Token.
  Reply as(const std::string& token, Call call) const {
    call.headers.push_back("X-Corvel-Store-Gateway-Token: " + token);
    return this->call(call);
  }

  // Opens a pairing window as the manager core does; gives its code.
  std::string openPairingWindow() {
    auto window = store().BeginPairing("1c", "retail23", std::chrono::minutes(10));
    EXPECT_TRUE(window) << window.error().message;
    return window ? window->code : "";
  }

  // Pairs a client through the route; gives its token.
  std::string pairClient(const std::string& clientId) {
    const json::Value body = json::Value::object({{"code", openPairingWindow()},
                                                  {"provider", "1c"},
                                                  {"configuration", "Retail23"},
                                                  {"client_id", clientId},
                                                  {"label", "Касса 1"}});
    Reply reply = call({"POST", "pair", json::write(body)});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json::Value& token = reply["token"];
    return token.isString() ? token.asString() : "";
  }

  std::uint16_t port() const { return server_->port(); }

  testsupport::TempDir dir;
  clock::ManualClock clock;
  runtimecfg::RuntimeConfig config;
  httpserver::FailureLimiter pairingLimiter{kPairingFailures, kPairingWindow, kPairingBlock};
  std::vector<std::size_t> fullUploads;
  std::unique_ptr<Gateway> gateway;

 private:
  Hub hub_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace scanlume::storegateway::testing
