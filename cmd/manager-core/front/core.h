#pragma once

// The manager core as one object: it owns every part of the program, is built once by the
// start-up (or by a test, with its own data folder, peers and clock) and hands each route group
// and task the small context of what it uses. Nothing of the core lives in process-wide state.
//
//   Core core(CoreOptions{.dataDir = runtimecfg::DataDir()});
//   auto server = httpserver::Server::listen(options, core.handler(sessionToken));
//   core.start();                 // once the port is its own (Core::start), then serve
//
// Members go in the reverse order of their declaration, so a part that runs a task over others
// is declared after them. The core must outlive the server that serves its handler.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/datahub/routes.h"
#include "cmd/manager-core/relay/relay_loop.h"
#include "cmd/manager-core/settings/file_types.h"
#include "cmd/manager-core/settings/routes.h"
#include "cmd/manager-core/shared/config_access.h"
#include "cmd/manager-core/source/source_exchange.h"
#include "cmd/manager-core/status/status.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"
#include "internal/sync/mutex.h"

namespace scanlume::managercore {

struct CoreOptions {
  std::filesystem::path dataDir{};
  // The local connector and the remote-screen relay's status server.
  std::string connectorURL = "http://127.0.0.1:8096";
  std::string relayURL = "http://127.0.0.1:8099";
  clock::Clock* clock = &clock::systemClock();
  // Ends the connector so that its supervisor starts it again; empty: the platform's way for
  // the connector of this data folder.
  std::function<void()> restartConnector{};
  AndroidOptions android{};
  RelayJobOptions relayJobs{};
  // How long the store's 1C may take to take the delivery integration's parameters.
  std::chrono::milliseconds oneCBootstrapLimit = std::chrono::seconds(15);
  // How long the status waits for the connector's and the relay's own status.
  std::chrono::milliseconds connectorStatusLimit = std::chrono::milliseconds(900);
  std::chrono::milliseconds relayStatusLimit = std::chrono::milliseconds(450);
  // Tests that hold a backup on request between its making and its check; empty otherwise.
  BackupRunObserver observeBackupRuns{};
};

class Core {
 public:
  explicit Core(CoreOptions options);
  // Ends the DataHub's reopening, the backup task and the delivery relay, then closes the
  // DataHub they use.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The start-up: opens the DataHub (the core runs without it when it does not open, and opens
  // it again every 5 s), starts the delivery relay and, once the DataHub is open, the backup
  // task, and registers every route.
  void start();

  static constexpr std::chrono::seconds kReopenDataHubEvery{5};

  // What the server calls for every request: the session guard around the router.
  [[nodiscard]] httpserver::Handler handler(std::string sessionToken);

  // The parts of the start-up on their own, for tests that run no background task.
  void registerRoutes();
  Result<void> openDataHub();
  void closeDataHub();

  const std::filesystem::path& dataDir() const { return options_.dataDir; }
  clock::Clock& clock() const { return *options_.clock; }
  // config.json, directly or through the connector.
  const ConfigAccess& config() const { return config_; }
  // The open DataHub, or nullptr.
  managerstore::ManagerStore* dataHub() const { return dataHub_.store(); }
  // File types by extension, the core's own entered at its construction.
  const FileTypes& fileTypes() const { return fileTypes_; }
  // Ends the connector's process; its supervisor starts it again with the saved settings.
  void restartConnector() const { options_.restartConnector(); }

  // What each group is given (rooms.cpp).
  AndroidContext androidContext();
  SourceContext sourceContext();
  SettingsContext settingsContext();
  StatusContext statusContext();

 private:
  RelayContext relayContext() const;
  void startBackups();
  void reopenDataHub(std::stop_token stop);

  CoreOptions options_;
  // The one client of outbound JSON calls (20 s per call).
  httpclient::Client outbound_;
  ConfigAccess config_;
  DataHub dataHub_;
  RelayBuiltins relayBuiltins_;
  // Held by an installation of the Android tools.
  sync::Mutex toolsInstallation_;
  FileTypes fileTypes_;
  httpserver::Router router_;
  // The tasks over the DataHub, declared after it; the destructor ends them before it closes.
  DeliveryRelay relay_;
  // Started by the start-up or, when the DataHub opens later, by the reopening.
  std::jthread backups_;
  std::jthread reopen_;
};

}  // namespace scanlume::managercore
