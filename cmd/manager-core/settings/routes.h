#pragma once

// The settings group's routes: the store's configuration, the terminals' settings at the
// central service and the store's 1C extensions.
//
//   registerConfigRoutes(router, {.dataDir = dataDir, .config = &config, .outbound = &client,
//                                 .connectorURL = connectorURL, .restartConnector = restart});

#include <filesystem>
#include <functional>
#include <string>

#include "cmd/manager-core/shared/config_access.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// What the settings group uses; the pointers are the core's and outlive the group's routes.
struct SettingsContext {
  // The data folder: the delivery binding that names the extension catalog.
  std::filesystem::path dataDir;
  const ConfigAccess* config = nullptr;
  // The client of the calls to the central service and the extension catalog.
  httpclient::Client* outbound = nullptr;
  // The local connector, whose loopback source test the page's test runs.
  std::string connectorURL;
  // Ends the connector so that it starts again with the saved settings.
  std::function<void()> restartConnector;
};

// /api/config
void registerConfigRoutes(httpserver::Router& router, SettingsContext context);
// /api/device-config, /api/device/rename-network, /api/source/test
void registerTerminalSettingsRoutes(httpserver::Router& router, SettingsContext context);
// /api/extensions, /api/extensions/download
void registerExtensionRoutes(httpserver::Router& router, SettingsContext context);

}  // namespace scanlume::managercore
