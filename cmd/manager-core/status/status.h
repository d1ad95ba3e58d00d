#pragma once

// The pieces of the core status: what the connector and the relay report, and the store's
// name, logo and source settings at a glance.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/shared/config_access.h"
#include "internal/clock/clock.h"
#include "internal/httpserver/router.h"
#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// What the status uses; the pointers are the core's and outlive the route.
struct StatusContext {
  // The data folder: the delivery binding that names the store.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;
  const ConfigAccess* config = nullptr;
  // The local connector and the remote-screen relay's status server, and how long each may
  // take to answer.
  std::string connectorURL;
  std::string relayURL;
  std::chrono::milliseconds connectorStatusLimit{900};
  std::chrono::milliseconds relayStatusLimit{450};
  // Whether adb works.
  AndroidContext android;
  const DataHub* dataHub = nullptr;
};

// /api/status
void registerStatusRoutes(httpserver::Router& router, StatusContext context);

// The connector's /api/runtime/status as the core shows it.
struct ConnectorRuntime {
  bool reachable = false;  // answered 200 with a JSON object
  std::string version;
  std::string error;  // the transport's error, or "bad connector status"
  std::vector<std::string> localURLs;
  json::Value devices;
  json::Value catalog;
  json::Value winceGateway;
};

// Asked with the connector status limit for the whole exchange.
ConnectorRuntime connectorRuntimeStatus(const StatusContext& context);

// The relay's /status over its defaults (not connected, zero counters); the defaults alone
// when it cannot be read within the relay status limit.
json::Object relayStatus(const StatusContext& context);

// The delivery binding's store name while the binding is active and has a token, else the
// settings bundle's.
std::string storeName(const std::filesystem::path& dataDir,
                      const runtimecfg::RuntimeConfig& config);

// The bundle settings' logo_url as an absolute http(s) URL (a relative one resolved against
// the central service's address); empty without a usable logo or when show_logo is off.
std::string storeLogoURL(const runtimecfg::RuntimeConfig& config);

// A boolean as it is, a number when not 0, a text of the true forms ("1", "t", "true", ...).
bool truthy(const json::Value& value);

// The live source is set up (localSourceConfigured) and can be reached with credentials
// (localSourceCredentialsConfigured).
bool localSourceConfigured(const runtimecfg::RuntimeConfig& config);
bool localSourceCredentialsConfigured(const runtimecfg::RuntimeConfig& config);

// The first URL that is not on 127.0.0.1, else the first, else the connector's loopback URL.
std::string deviceServerURL(const std::vector<std::string>& urls);

}  // namespace scanlume::managercore
