#pragma once

// What the runtime status reports of the connector's other parts. The connector owns one; each
// part that starts fills its provider during start-up, before the listener opens; a provider
// left empty means the part is absent, and the status shows the defaults for it.
//
//   state.catalogStatus = [worker] { return worker->Status(); };
//   state.onlineDevices = [&registry] { ... records of onlineAgentDevices as JSON ... };

#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/error.h"
#include "internal/json/value.h"

namespace scanlume::runtime {

// The MK500 gateway's counters of the replies it gave; all zero until it has served a request.
struct GatewayStats {
  std::uint64_t requests = 0;
  std::int64_t lastRequestAt = 0;  // Unix seconds
  std::string lastPath;
  std::string lastRemoteIP;
  int lastStatus = 0;
  std::string lastError;
};

struct RuntimeState {
  // The synced catalog's worker: its Status object. Empty: no worker.
  std::function<json::Value()> catalogStatus;
  // The data hub: its status record as JSON, or the error of reading it. Empty: no data hub.
  std::function<Result<json::Value>()> dataHubStatus;
  // The present Agent terminals, each in its devices.json form. Empty: none. Tokens are blanked
  // by the status, whatever the provider gives.
  std::function<json::Array()> onlineDevices;
  // The MK500 gateway's counters. Empty: zero counters.
  std::function<GatewayStats()> gatewayStats;
};

}  // namespace scanlume::runtime
