#pragma once

// For the route tests: the product routes on a real loopback listener, with a real terminal
// registry, real DataHub files, a real synced-catalog worker and the fake 1C service (sync API
// and product method) as the store's source.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/connector/products/routes.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/server.h"
#include "internal/sync/mutex.h"
#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/product_method.h"
#include "testing/support/temp_dir.h"

namespace scanlume::products::testing {

inline constexpr std::string_view kToken = "terminal-token-1";

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A catalog item with one variant: the barcode, a retail price ("" for none), a second price
// and a stock ("" for none), and an image when `photo` is set.
api2::Product hubItem(std::string id, std::string barcode, std::string price,
                      std::string second = "", std::string stock = "", bool photo = false);

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The configuration every request loads; start() does not need to be called again.
  runtimecfg::RuntimeConfig& config() { return config_; }
  void setConfig(Result<runtimecfg::RuntimeConfig> config);
  // Requests load config.json of the test's data folder instead, as the connector does; it is
  // written with config() now.
  void useConfigFile();

  // DataHub store and catalog of the test's data folder, filled with the items.
  void openHub(const std::vector<api2::Product>& items);
  storegateway::Hub& hub() { return hub_; }
  // The store gateway made the active source (or not).
  void setGatewayActive(bool active);

  // The fake 1C service serves these items through its sync API; one pass of a worker on the
  // synced catalog copies them.
  void startWorker(const std::vector<api2::Product>& items);
  catalogsync::Worker* worker() { return worker_.get(); }

  // Listens with the product routes over what was prepared.
  void start();

  Reply request(const std::string& method, const std::string& target,
                std::string_view token = kToken);
  // The listener's URL for a target ("/api/mk500/settings"), and its port.
  std::string url(const std::string& target) const;
  std::uint16_t port() const;
  Reply get(const std::string& target, std::string_view token = kToken) {
    return request("GET", target, token);
  }
  // The GET handed to the routes as the server hands it to them on an I/O thread (the reply
  // written there, or status 0 when the route moved it to a worker), or on a worker.
  Reply getOn(const std::string& target, bool ioThread);

  // The calls the fake 1C product method received.
  std::size_t productCalls() const { return service_->calls(fake1c::kProductPath).size(); }

  testsupport::TempDir dir_;
  clock::ManualClock clock_;
  // Shared by the registry and the routes, as in the connector.
  files::Watcher changes_;
  std::unique_ptr<terminals::DeviceRegistry> devices_;
  std::unique_ptr<fake1c::Service> service_;
  std::shared_ptr<fake1c::ProductMethod> products_ = std::make_shared<fake1c::ProductMethod>();
  GatewayStatsRecorder gatewayStats_{clock_};
  // Why the DataHub cannot be used, as the routes are told; set before start().
  std::string hubUnavailable_;

 private:
  sync::Mutex configMu_;
  runtimecfg::RuntimeConfig config_ GUARDED_BY(configMu_);
  std::optional<Error> configError_ GUARDED_BY(configMu_);
  std::unique_ptr<runtimecfg::ConfigStore> configStore_;
  storegateway::Hub hub_;
  std::unique_ptr<catalogsync::Worker> worker_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;  // last: stops before the rest goes
};

// The value of `key` in a reply of KEY=value lines; "<none>" when absent.
std::string lineValue(const std::string& lines, std::string_view key);

}  // namespace scanlume::products::testing
