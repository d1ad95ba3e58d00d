#pragma once

// The connector: one object that owns every part of the program, built by its start-up and
// passed to each room's start and route registration. Nothing of the connector lives in
// process-wide variables, so a test builds a connector of its own over its own data folder and
// clock, and two connectors never share state.
//
//   Connector connector({.dataDir = dir, .clock = &clock});
//   connector.start();                      // the start-up, in its order (Connector::start)
//   auto server = httpserver::Server::listen(serverOptions(address), connector.handler());
//
// A room adds what it owns as members here (commented with the room's name), starts it in its
// start function and hands it to its routes in its registration (rooms.h). Members go in the
// reverse order of their declaration, so a part that runs a loop over others is declared after
// them. The connector must outlive the server that serves its handler.

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "cmd/connector/products/mk500_gateway.h"
#include "cmd/connector/runtime/runtime_state.h"
#include "cmd/connector/runtime/sync.h"
#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/hub.h"
#include "cmd/connector/terminals/lan_discovery.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/catalogsync/worker.h"
#include "internal/clock/clock.h"
#include "internal/files/file_watch.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/limiters.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::connector {

struct ConnectorOptions {
  // The data folder: config.json, devices.json, DataHub/, HTTP_DB/ ...
  std::filesystem::path dataDir;
  // Every wait, deadline and time stamp of the connector's parts; the machine's when null.
  clock::Clock* clock = nullptr;
  // Terminals: the UDP listener of LAN discovery and where rebind datagrams go.
  terminals::LanDiscoveryOptions lanDiscovery;
  // The port of the connector's listener, in the addresses it gives terminals.
  std::string listenPort = "8096";
  // The desktop manager's listener, which opens the remote display of an MK500.
  std::string desktopManagerURL = std::string(runtime::kDesktopManagerURL);
};

class Connector {
 public:
  explicit Connector(ConnectorOptions options);
  // Stops the parts that have a stop of their own (stopStoreGateway).
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // The start-up: makes the data folder, starts the rooms' parts in their order and registers
  // every route. A part that fails to start is logged and the connector runs without it.
  void start();

  // What the server calls for every request: the version header around the request limits
  // around the router.
  [[nodiscard]] httpserver::Handler handler();

  const std::filesystem::path& dataDir() const { return dataDir_; }
  const terminals::LanDiscoveryOptions& lanDiscoveryOptions() const { return lanDiscovery_; }
  clock::Clock& clock() const { return clock_; }
  const std::string& listenPort() const { return listenPort_; }
  const std::string& desktopManagerURL() const { return desktopManagerURL_; }

  // The change notifications of the data folder's files that requests check (config.json,
  // devices.json, DataHub/manager.db), shared so that a request looks at them once; first, as
  // it outlives every watch made through it.
  files::Watcher changes;
  // The front: at most 128 requests in flight, 24 per client address.
  httpserver::RequestLimiter requestLimiter{128, 24};
  httpserver::Router router;
  // config.json of the data folder: every room reads and writes it through this one store, so
  // the program's loads and saves never overlap.
  runtimecfg::ConfigStore configStore;
  // What the runtime status reports of the other parts; each part's start fills its provider.
  runtime::RuntimeState runtimeState;
  // Terminals: devices.json, shared by every room that reads or records terminals.
  terminals::DeviceRegistry devices;
  // Terminals: pending-devices.json, the agents that announced themselves unregistered.
  terminals::PendingDevices pending;
  // Terminals: the UDP task of LAN discovery; null until started.
  std::unique_ptr<terminals::LanDiscovery> lanDiscovery;
  // Terminals: the single-use bootstrap codes, which the runtime sync's reset deletes too.
  terminals::BootstrapStore bootstraps;
  // Store gateway: the DataHub store and catalog; null while the DataHub is not open.
  storegateway::Hub hub;
  // Store gateway: failed pairing codes per client address.
  httpserver::FailureLimiter pairingLimiter{
      storegateway::kPairingFailures, storegateway::kPairingWindow, storegateway::kPairingBlock};
  // Store gateway: the routes of the store's 1C system and their snapshot sessions.
  std::unique_ptr<storegateway::Gateway> gateway;
  // Store gateway: opens the DataHub that did not open at start, then starts the gateway's
  // work; null while not needed. Declared after what it uses.
  std::unique_ptr<storegateway::HubReopen> hubReopen;
  // Product service: the MK500 gateway's counters of its replies.
  products::GatewayStatsRecorder gatewayStats;
  // Product service: the worker that keeps HTTP_DB/catalog.sqlite3; null when it did not start.
  std::unique_ptr<catalogsync::Worker> syncWorker;
  // Device page: 8 failed admin PINs within 300 s block the client address for 300 s.
  httpserver::FailureLimiter adminPinLimiter{8, std::chrono::seconds(300),
                                             std::chrono::seconds(300)};
  // Runtime: the exchange with the central service, run by its loop, at once when an activation
  // or a claim asks.
  std::unique_ptr<runtime::RuntimeSync> runtimeSync;
  // Runtime: the loop of the runtime sync; declared last, so it stops before what it uses goes.
  std::jthread runtimeSyncLoop;

 private:
  std::filesystem::path dataDir_;
  clock::Clock& clock_;
  std::string listenPort_;
  std::string desktopManagerURL_;
  terminals::LanDiscoveryOptions lanDiscovery_;
};

}  // namespace scanlume::connector
