#pragma once

// The central service's view of one store's terminals, for the desktop manager's tests: the
// fleet list and its fallback status, the store's device configuration, renames, MK500
// preparation reports and the Client update campaign, each under /api/connector/manager/ and
// admitting only the store's manager by its credential query (manager_identity.h). A test sets
// the devices and the configuration, makes the service unreachable (503) or forget the store
// (403 "deleted_on_server"), and reads what the manager sent.
//
//   auto central = fakecentral::ManagerApi::start().value();
//   central->devices().setDevices({json::Value::object({{"device_id", "agent-1"}, ...})});
//   central->devices().setConfig(json::Value::object({{"store_code", "0042"}, ...}));
//   ... desktop manager whose core names central->url() ...
//   EXPECT_EQ(central->devices().renames()[0].find("name")->asString(), "Касса 2");

#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "testing/fakecentral/manager_identity.h"

namespace scanlume::httpserver {
class Request;
class ResponseWriter;
}  // namespace scanlume::httpserver

namespace scanlume::fakecentral {

inline constexpr std::string_view kManagerDevicesPrefix = "/api/connector/manager/";

// What every path answers instead of its own reply.
enum class DevicesMode { serving, unreachable, storeDeleted };

class ManagerDevices {
 public:
  explicit ManagerDevices(ManagerIdentity identity) : identity_(std::move(identity)) {}

  void setDevices(std::vector<json::Value> devices);
  [[nodiscard]] std::vector<json::Value> devices() const;
  // The device-config reply; without one the path answers 404.
  void setConfig(json::Value config);
  void setMode(DevicesMode mode);

  // Request bodies as received, per path.
  [[nodiscard]] std::vector<json::Value> renames() const;
  [[nodiscard]] std::vector<json::Value> preparedReports() const;
  [[nodiscard]] std::vector<std::string> clientUpdateCalls() const;  // "start" or "stop"

  // Serves every path beneath kManagerDevicesPrefix that is not the source method.
  void serve(httpserver::Request& request, httpserver::ResponseWriter& w);

 private:
  // The reply of one admitted call.
  json::Value answer(std::string_view path, const json::Value& body, int& status) REQUIRES(mu_);
  json::Value rename(const json::Value& body) REQUIRES(mu_);
  json::Value prepared(const json::Value& body) REQUIRES(mu_);

  const ManagerIdentity identity_;
  mutable sync::Mutex mu_;
  std::vector<json::Value> devices_ GUARDED_BY(mu_);
  json::Value config_ GUARDED_BY(mu_);
  DevicesMode mode_ GUARDED_BY(mu_) = DevicesMode::serving;
  std::vector<json::Value> renames_ GUARDED_BY(mu_);
  std::vector<json::Value> prepared_ GUARDED_BY(mu_);
  std::vector<std::string> clientUpdates_ GUARDED_BY(mu_);
};

}  // namespace scanlume::fakecentral
