#pragma once

// The store gateway: the API under /api/store-gateway/v1/ through which the store's 1C system
// pairs with the connector, pushes its catalog and product images into the DataHub and takes
// the order commands waiting in the DataHub inbox. Callers must be on loopback or the store's
// LAN; apart from health, pairing and image reads every route also wants the client token that
// pairing issued.
//
//   Gateway gateway({.dataDir = dir, .clock = &clock, .hub = &hub,
//                    .pairingLimiter = &limiter, .loadConfig = load});
//   gateway.registerRoutes(router);
//
// The gateway reads the DataHub handles it is given without a lock: they are opened before the
// listener, or later when the DataHub did not open at start (null until then), and never
// replaced.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/connector/storegateway/catalog_uploader.h"
#include "cmd/connector/storegateway/hub.h"
#include "cmd/connector/storegateway/loyalty_proxy.h"
#include "cmd/connector/storegateway/retail_relay.h"
#include "internal/api2/records.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/limiters.h"
#include "internal/httpserver/router.h"
#include "internal/managerstore/records.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

inline constexpr std::string_view kRoutePrefix = "/api/store-gateway/v1/";
inline constexpr std::string_view kProtocol = "corvel-manager-store-gateway-v1";

using ConfigLoader = std::function<Result<runtimecfg::RuntimeConfig>()>;

// Where pushed catalogs are handed on for the upload to the cloud delivery service. Each hook
// takes its own copy of the items; an empty hook does nothing. The full's returns at once; the
// delta's once the delta's upload is owed on disk, failing when the disk keeps nothing of it.
struct UploadHooks {
  std::function<void(std::string provider, std::string configuration, std::int64_t snapshotRevision,
                     std::int64_t currentRevision, std::vector<api2::Product> items)>
      queueFull;
  std::function<Result<void>(std::string source, std::string configuration,
                             std::int64_t currentRevision, std::vector<api2::Product> items)>
      queueDelta;
};

// Pairing codes: 8 failures within 300 s block the client address for 600 s.
inline constexpr int kPairingFailures = 8;
inline constexpr std::chrono::seconds kPairingWindow{300};
inline constexpr std::chrono::seconds kPairingBlock{600};
// Guessing from many addresses: 20 failures from anywhere close one pairing window for the
// longest life a window can have (30 minutes); the manager then opens a new one.
inline constexpr int kPairingWindowFailures = 20;
inline constexpr std::chrono::minutes kPairingWindowBlock{30};

struct GatewayContext {
  // The data folder: DataHub/catalog.db and DataHub/images live below it.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;  // the machine's when null
  // The DataHub handles; the Hub outlives the gateway.
  const Hub* hub = nullptr;
  // Failed pairing attempts per client address; shared with nothing else.
  httpserver::FailureLimiter* pairingLimiter = nullptr;
  // Reads config.json afresh (price types for every pushed page and delta).
  ConfigLoader loadConfig;
  // Empty hooks are the gateway's own upload queue.
  UploadHooks uploads;
};

class SnapshotSession;

class Gateway {
 public:
  explicit Gateway(GatewayContext context);
  // Aborts the snapshots still being built.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Registers the prefix /api/store-gateway/v1/ for serve.
  void registerRoutes(httpserver::Router& router);
  // The route table under the prefix; 404 "store_gateway_route_not_found" for other paths.
  void serve(httpserver::Request& request, httpserver::ResponseWriter& w);

  // Aborts every snapshot session: a page or finish still running on one of them then fails
  // with "snapshot_session_closed". For the gateway's stop, before the handles close.
  void abortSnapshots();

  // Starts the background work over the DataHub (the retail-data outbox, the catalog upload
  // worker and the price-slot check); stop ends it and waits for what is under way.
  void start();
  void stop();

 private:
  managerstore::ManagerStore* store() const { return context_.hub->store(); }
  catalogdb::CatalogStore* catalog() const { return context_.hub->catalog(); }

  // The paired client of a token route; on a refusal the reply is written and nullopt returned.
  std::optional<managerstore::GatewayClient> authorize(httpserver::Request& request,
                                                       httpserver::ResponseWriter& w);

  void health(httpserver::Request& request, httpserver::ResponseWriter& w);
  void status(httpserver::Request& request, httpserver::ResponseWriter& w);
  void sourceProfile(httpserver::Request& request, httpserver::ResponseWriter& w);
  void pair(httpserver::Request& request, httpserver::ResponseWriter& w);
  void snapshotStart(httpserver::Request& request, httpserver::ResponseWriter& w);
  void snapshotPage(httpserver::Request& request, httpserver::ResponseWriter& w);
  void snapshotFinish(httpserver::Request& request, httpserver::ResponseWriter& w);
  void catalogDelta(httpserver::Request& request, httpserver::ResponseWriter& w);
  void uploadImage(httpserver::Request& request, httpserver::ResponseWriter& w);
  void imageByHash(httpserver::Request& request, httpserver::ResponseWriter& w);
  void ordersNext(httpserver::Request& request, httpserver::ResponseWriter& w);
  void ordersResult(httpserver::Request& request, httpserver::ResponseWriter& w);
  void retailData(httpserver::Request& request, httpserver::ResponseWriter& w);
  void loyalty(httpserver::Request& request, httpserver::ResponseWriter& w);

  // The price slots of the configuration applied to pushed items (unchanged when it cannot be
  // read).
  void applyConfiguredPriceSlots(std::vector<api2::Product>& items) const;
  // The session of this id that this client may still use, or null.
  std::shared_ptr<SnapshotSession> findSession(std::string_view id, std::string_view clientId);

  GatewayContext context_;
  clock::Clock& clock_;
  // Held by a start while it begins a snapshot and by a finish while it swaps one in: every
  // snapshot is built in the one file beside the catalog. Taken before sessionsMu_ and before
  // any session's own mutex.
  sync::Mutex snapshotFileMu_;
  sync::Mutex sessionsMu_;
  std::unordered_map<std::string, std::shared_ptr<SnapshotSession>> sessions_
      GUARDED_BY(sessionsMu_);
  // Failed pairing attempts per pairing window, from any address.
  httpserver::FailureLimiter windowLimiter_{kPairingWindowFailures, kPairingWindowBlock,
                                            kPairingWindowBlock};
  RetailRelay retail_;
  LoyaltyProxy loyalty_;
  CatalogUploader uploader_;
};

}  // namespace scanlume::storegateway
