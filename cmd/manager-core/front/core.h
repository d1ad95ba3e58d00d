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

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/manager-core/relay/relay_loop.h"
#include "cmd/manager-core/settings/file_types.h"
#include "cmd/manager-core/shared/config_access.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/client.h"
#include "internal/managerstore/managerstore.h"
#include "internal/settings/settings.h"
#include "internal/version/version.h"

namespace scanlume::managercore {

inline constexpr settings::Setting kPlatformToolsURL{
    "SCANLUME_PLATFORM_TOOLS_URL",
    "https://dl.google.com/android/repository/platform-tools-latest-windows.zip"};
inline constexpr settings::Setting kPlatformToolsSHA256{"SCANLUME_PLATFORM_TOOLS_SHA256", ""};
inline constexpr settings::Setting kAgentPackage{"SCANLUME_AGENT_PACKAGE", "com.scanlume.agent"};
inline constexpr settings::Setting kClientPackage{"SCANLUME_CLIENT_PACKAGE", "com.scanlume.client"};

// Where the Android tools come from and which apps on the terminals are the system's own.
struct AndroidOptions {
  // The platform tools archive; nothing of a download is used unless its SHA-256 (64 hex
  // digits) is the expected one, so an empty digest refuses every download.
  std::string platformToolsURL = kPlatformToolsURL.value();
  std::string platformToolsSHA256 = kPlatformToolsSHA256.value();
  // The folder of the running program, searched for bundled tools; empty when unknown.
  std::filesystem::path programFolder{};
  std::string agentPackage = kAgentPackage.value();
  std::string clientPackage = kClientPackage.value();
};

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
};

class Core {
 public:
  explicit Core(CoreOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path& dataDir() const { return options_.dataDir; }
  const std::string& connectorURL() const { return options_.connectorURL; }
  const std::string& relayURL() const { return options_.relayURL; }
  const AndroidOptions& android() const { return options_.android; }
  clock::Clock& clock() const { return *options_.clock; }
  const RelayJobOptions& relayJobOptions() const { return options_.relayJobs; }
  std::chrono::milliseconds oneCBootstrapLimit() const { return options_.oneCBootstrapLimit; }
  std::chrono::milliseconds connectorStatusLimit() const { return options_.connectorStatusLimit; }
  std::chrono::milliseconds relayStatusLimit() const { return options_.relayStatusLimit; }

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

  // Held by an installation of the Android tools, so that two never work on the same folders.
  std::mutex& toolsInstallation() { return toolsInstallation_; }

  // File types by extension, the core's own entered at its construction.
  const FileTypes& fileTypes() const { return fileTypes_; }

  // The delivery relay; its task is started by the start-up and ends with the core at the
  // latest.
  DeliveryRelay& deliveryRelay() { return relay_; }

 private:
  CoreOptions options_;
  httpclient::Client outbound_;
  ConfigAccess config_;
  std::unique_ptr<managerstore::ManagerStore> dataHub_;
  std::mutex toolsInstallation_;
  FileTypes fileTypes_;
  // Last, so that its task ends before anything it uses.
  DeliveryRelay relay_{*this};
};

}  // namespace scanlume::managercore
