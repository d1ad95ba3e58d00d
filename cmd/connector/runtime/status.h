#pragma once

// The replies of /api/runtime/status and /api/edge/status, built from the configuration and
// the parts the runtime state names.

#include <string>
#include <vector>

#include "cmd/connector/runtime/routes.h"
#include "cmd/connector/runtime/runtime_state.h"
#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

// The whole runtime status from the configuration in the store and the context's providers. A
// configuration that cannot be loaded does not fail it: the defaults stand in and the load error
// goes to "error".
json::Value runtimeStatus(const RuntimeContext& context);

// The relay's settings from the configuration; a value of the bundle is "" without a bundle.
json::Value edgeStatus(const runtimecfg::RuntimeConfig& config);

// The MK500 gateway's part of the runtime status.
json::Value gatewayStatus(const runtimecfg::RuntimeConfig& config, const GatewayStats& stats,
                          const std::vector<std::string>& localURLs);

}  // namespace scanlume::runtime
