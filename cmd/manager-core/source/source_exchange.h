#pragma once

// The manager core's exchanges of the common source with the two services that can own it:
// the central service (its manager method, authorised by the manager token in the query) and
// the cloud delivery service (authorised by the store's binding). One exchange works on the
// configuration its request loaded and keeps the owner that configuration named at the start.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cmd/manager-core/shared/config_access.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "cmd/manager-core/source/source_sync.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// What the source group uses; the pointers are the core's and outlive the group's routes.
struct SourceContext {
  // The data folder: the delivery binding and the DataHub catalog.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;
  const ConfigAccess* config = nullptr;
  // The client of the calls to the services and to the store's 1C.
  httpclient::Client* outbound = nullptr;
  // How long the store's 1C may take to take the delivery integration's parameters.
  std::chrono::milliseconds oneCBootstrapLimit{15'000};
  // Ends the connector so that it starts again with the saved source.
  std::function<void()> restartConnector;
};

inline constexpr std::string_view kCentralSourcePath = "/api/connector/manager/source";
inline constexpr std::string_view kDeliverySourcePath = "/api/corvel-manager/source";

// Where and how the delivery service is reached for the source.
struct DeliverySourceBinding {
  std::string serverURL;  // trimmed, without trailing "/"
  std::string installationID;
  std::string installationToken;
};

// "delivery_not_bound" without a usable binding, "delivery_server_url_missing" without an
// address for the service.
Result<DeliverySourceBinding> deliverySourceBinding(const SourceContext& context,
                                                    const runtimecfg::RuntimeConfig& config);

// One call of a service's source endpoint; `refusal` as callJSON's.
Result<json::Value> callCentralSource(const SourceContext& context,
                                      runtimecfg::RuntimeConfig& config, std::string method,
                                      std::optional<json::Value> body,
                                      ServiceHTTPError* refusal = nullptr);
Result<json::Value> callDeliverySource(const SourceContext& context,
                                       const runtimecfg::RuntimeConfig& config, std::string method,
                                       std::optional<json::Value> body,
                                       ServiceHTTPError* refusal = nullptr);

class SourceExchange {
 public:
  SourceExchange(const SourceContext& context, runtimecfg::RuntimeConfig& config);

  SourceService owner() const { return owner_; }

  // The local copy to the owner; without force the delivery service is told the revision the
  // copy was based on. An owner that holds a newer revision refuses it: a conflict error, and
  // ownerRevision() is the owner's revision.
  Result<CentralSourceResponse> push(bool force);
  // The owner's copy.
  Result<CentralSourceResponse> pull();
  // The local copy, forced, to the service that is not the owner; failures are only logged.
  void mirror();

  // The revision the owner named when it refused the last push as a conflict; 0 when none.
  std::int64_t ownerRevision() const { return ownerRevision_; }

 private:
  Result<json::Value> call(SourceService service, std::string method,
                           std::optional<json::Value> body, ServiceHTTPError* refusal = nullptr);
  json::Value pushBody(bool force) const;

  const SourceContext& context_;
  runtimecfg::RuntimeConfig& config_;
  const SourceService owner_;
  std::int64_t ownerRevision_ = 0;
};

}  // namespace scanlume::managercore
