#pragma once

// The manager core as one object: built once by the start-up (or by a test, with its own data
// folder, peers and clock), then handed to every route group and background task. Nothing of
// the core lives in process-wide state.
//
//   Core core(CoreOptions{.dataDir = runtimecfg::DataDir()});
//   httpserver::Router router;
//   registerRoutes(router, core);
//
// A later part of the core adds what it owns as a member here (built in the constructor, or
// by the start-up before the listener opens) and reads the rest through the same object.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/manager-core/config_access.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/client.h"
#include "internal/managerstore/managerstore.h"
#include "internal/version/version.h"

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
};

class Core {
 public:
  explicit Core(CoreOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path& dataDir() const { return options_.dataDir; }
  const std::string& connectorURL() const { return options_.connectorURL; }
  const std::string& relayURL() const { return options_.relayURL; }
  clock::Clock& clock() const { return *options_.clock; }

  // The one client of outbound JSON calls (20 s per call).
  httpclient::Client& outbound() { return outbound_; }
  // config.json, directly or through the connector.
  ConfigAccess& config() { return config_; }

  // The open DataHub, or nullptr when it did not open at start-up; set before the listener
  // opens and only read afterwards.
  managerstore::ManagerStore* dataHub() const { return dataHub_.get(); }
  void setDataHub(std::unique_ptr<managerstore::ManagerStore> hub) { dataHub_ = std::move(hub); }

  // Ends the connector's process; its supervisor starts it again with the saved settings.
  void restartConnector();

 private:
  CoreOptions options_;
  httpclient::Client outbound_;
  ConfigAccess config_;
  std::unique_ptr<managerstore::ManagerStore> dataHub_;
};

}  // namespace scanlume::managercore
