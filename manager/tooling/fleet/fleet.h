#pragma once

// The store's terminals as the administrator sees them: the connector's list of the terminals it
// hears from merged with the central service's fleet, and the lookups of one terminal that the
// other terminal tools make. Nothing is kept between calls but the fleet cache.
//
//   FleetContext fleet{.connector = ..., .central = ..., .cache = cache, ...};
//   auto agents = fleetAgents(fleet);        // fails only when the connector does

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "manager/shell/data/event_log.h"
#include "manager/tooling/fleet/fleet_cache.h"
#include "manager/tooling/fleet/records.h"

namespace scanlume::manager {

// One JSON call to a service (method, path, body or none): the reply decoded, or the failure.
using ServiceCall = std::function<Result<json::Value>(
    std::string_view method, std::string_view path, const json::Value* body)>;

// What the fleet view uses.
struct FleetContext {
  // The local connector's loopback routes (connectorRequest).
  ServiceCall connector;
  // The central service's manager paths, with the credentials added (centralRequest).
  ServiceCall central;
  FleetCache& cache;
  EventLog& events;
  clock::Clock& clock;
};

// The connector's Agent records (GET /api/local/devices), in its order.
Result<std::vector<DeviceRecord>> fetchLocalAgents(const FleetContext& fleet);
// The central service's Agent and MK500 records; its status list when the fleet list fails.
Result<std::vector<DeviceRecord>> fetchCentralFleet(const FleetContext& fleet);
// The merged fleet: the connector's failure is returned, the central service's counts as an
// empty list.
Result<std::vector<DeviceRecord>> fleetAgents(const FleetContext& fleet);
// The first record whose id matches; none found is no record and no error.
Result<std::optional<DeviceRecord>> findCentralDevice(const FleetContext& fleet,
                                                      std::string_view deviceID);
Result<std::optional<DeviceRecord>> findFleetDevice(const FleetContext& fleet,
                                                    std::string_view deviceID);
// The connector's own record of the terminal, as it stamped it: nothing of the central service's.
Result<std::optional<DeviceRecord>> findLocalAgent(const FleetContext& fleet,
                                                   std::string_view deviceID);

// A central failure saying the service no longer knows this installation (kind gone).
bool isDeletedOnServer(const Error& error);

// Unix seconds of the fleet's clock.
std::int64_t fleetNow(const FleetContext& fleet);

}  // namespace scanlume::manager
