#pragma once

// The pieces of the core status: what the connector and the relay report, and the store's
// name, logo and source settings at a glance.

#include <string>
#include <vector>

#include "cmd/manager-core/front/core.h"
#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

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

// Asked with 900 ms for the whole exchange.
ConnectorRuntime connectorRuntimeStatus(const Core& core);

// The relay's /status over its defaults (not connected, zero counters); the defaults alone
// when it cannot be read within 450 ms.
json::Object relayStatus(const Core& core);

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
