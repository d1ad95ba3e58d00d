/*
 * Fetches device records from the connector and the central service, filters them, and merges them
 * into one list in which single terminals are looked up. Each call asks the services again, so two
 * lookups may see different fleets. The merged view needs the connector and does without the
 * central service, while findCentralDevice reports the central failure to its caller.
 */
#include "manager/tooling/fleet/fleet.h"

#include <chrono>
#include <string>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"

namespace scanlume::manager {

namespace {

// A call whose reply must be a JSON object.
Result<json::Value> objectCall(const ServiceCall& call, std::string_view method,
                               std::string_view path) {
  auto reply = call(method, path, nullptr);
  if (!reply) return reply;
  if (!reply->isObject()) return fail("reply is not a JSON object", ErrorKind::invalidInput);
  return reply;
}

// Ids are compared with deviceIDMatches rather than for equality, and the first match in list
// order wins. The record is returned as a copy because the callers' lists end with the call.
std::optional<DeviceRecord> firstMatching(const std::vector<DeviceRecord>& records,
                                          std::string_view deviceID) {
  for (const DeviceRecord& record : records) {
    if (deviceIDMatches(recordText(record, "device_id"), deviceID)) {
      return record;
    }
  }
  return std::nullopt;
}

}  // namespace

std::int64_t fleetNow(const FleetContext& fleet) {
  return clock::unixSeconds(fleet.clock);
}

Result<std::vector<DeviceRecord>> fetchLocalAgents(const FleetContext& fleet) {
  auto reply = objectCall(fleet.connector, "GET", "/api/local/devices");
  if (!reply) return fail(reply.error());
  std::vector<DeviceRecord> agents = deviceRecords(*reply);
  // The connector may list terminals that are no Agent; they are dropped here, so neither the
  // merge nor findLocalAgent sees them.
  std::erase_if(agents, [](const DeviceRecord& r) { return !isAgentRecord(r); });
  return agents;
}

Result<std::vector<DeviceRecord>> fetchCentralFleet(const FleetContext& fleet) {
  auto reply = objectCall(fleet.central, "GET", "/api/connector/manager/fleet/status");
  if (!reply) {
    // The second path is tried after a failure of the first, whatever its kind. When both fail,
    // the fleet list's error is returned and the status call's is dropped.
    auto status = objectCall(fleet.central, "GET", "/api/connector/manager/status");
    if (!status) return fail(reply.error());
    reply = std::move(status);
  }
  std::vector<DeviceRecord> records = deviceRecords(*reply);
  std::erase_if(records,
                [](const DeviceRecord& r) { return !isAgentRecord(r) && !isMk500Record(r); });
  return records;
}

Result<std::vector<DeviceRecord>> fleetAgents(const FleetContext& fleet) {
  auto local = fetchLocalAgents(fleet);
  if (!local) return local;
  const std::vector<DeviceRecord> central =
      fetchCentralFleet(fleet).value_or(std::vector<DeviceRecord>());
  // One clock reading serves both the merge and the removal of duplicates, so both judge the
  // records at the same moment.
  const std::int64_t now = fleetNow(fleet);
  return dedupeRecords(mergeLocalAndCentral(*local, central, now), now);
}

Result<std::optional<DeviceRecord>> findCentralDevice(const FleetContext& fleet,
                                                      std::string_view deviceID) {
  auto central = fetchCentralFleet(fleet);
  if (!central) return fail(central.error());
  return firstMatching(*central, deviceID);
}

Result<std::optional<DeviceRecord>> findFleetDevice(const FleetContext& fleet,
                                                    std::string_view deviceID) {
  auto agents = fleetAgents(fleet);
  if (!agents) return fail(agents.error());
  return firstMatching(*agents, deviceID);
}

Result<std::optional<DeviceRecord>> findLocalAgent(const FleetContext& fleet,
                                                   std::string_view deviceID) {
  auto agents = fetchLocalAgents(fleet);
  if (!agents) return fail(agents.error());
  return firstMatching(*agents, deviceID);
}

bool isDeletedOnServer(const Error& error) {
  // The kind decides, not the message: the same words under another kind do not count.
  return error.is(ErrorKind::gone);
}

}  // namespace scanlume::manager
