/*
 * Answers the page's fleet requests from the central service, the connector and the fleet cache.
 * The status route asks the central service first, and its outcome picks one of three replies:
 * merged, emptied after a deletion, or autonomous. The successful branch fills the cache that the
 * autonomous one later reads. Replies built here leave through writeFleetReply, which strips
 * credentials.
 */
#include "manager/tooling/fleet/fleet_routes.h"

#include <fmt/format.h>

#include <string>

#include "internal/json/json.h"
#include "manager/shell/replies/replies.h"
#include "manager/tooling/fleet/credentials.h"

namespace scanlume::manager {

namespace {

constexpr std::string_view kFleetPath = "/api/connector/manager/fleet/status";

json::Value recordList(const std::vector<DeviceRecord>& records) {
  json::Array list;
  list.reserve(records.size());
  for (const DeviceRecord& record : records) list.emplace_back(record);
  return json::Value(std::move(list));
}

// The reply as the page gets it: no credential anywhere in it.
void writeFleetReply(httpserver::ResponseWriter& w, int status, json::Value reply) {
  // The reply is taken by value, so stripping changes this function's own copy.
  stripCredentials(reply);
  writeReply(w, status, reply);
}

// The view made here when the central service gives none.
json::Object fallbackFleet(json::Value devices, bool autonomous) {
  return json::Object{{"ok", true},         {"enabled", false},
                      {"version", "9.3"},   {"devices", std::move(devices)},
                      {"pending_count", 0}, {"autonomous", autonomous}};
}

void answerFromCentral(const FleetContext& fleet, httpserver::ResponseWriter& w,
                       json::Value central) {
  // Nor does the cache keep one.
  stripCredentials(central);
  // Saved before the merge, so the cache holds the central service's records alone and
  // answerAutonomous can later merge them with a fresh local list. A failed write is logged and
  // the reply goes on.
  if (auto saved = fleet.cache.save(central); !saved) {
    fleet.events.write("fleet cache write failed: " + saved.error().message);
  }
  // When the connector fails, the central object goes out with its own device list and no added
  // "online_source".
  if (auto local = fetchLocalAgents(fleet)) {
    const std::int64_t now = fleetNow(fleet);
    const std::vector<DeviceRecord> merged =
        dedupeRecords(mergeLocalAndCentral(*local, deviceRecords(central), now), now);
    central.asObject().set("devices", recordList(merged));
    central.asObject().set("online_source", "local_connector");
  }
  writeFleetReply(w, 200, std::move(central));
}

void answerAutonomous(const FleetContext& fleet, httpserver::ResponseWriter& w,
                      const Error& centralError) {
  // Here the connector's failure counts as an empty list, so with both services down the cached
  // records are still shown.
  const std::vector<DeviceRecord> local =
      fetchLocalAgents(fleet).value_or(std::vector<DeviceRecord>());
  const std::int64_t now = fleetNow(fleet);
  const std::vector<DeviceRecord> devices =
      dedupeRecords(mergeLocalAndCentral(local, fleet.cache.cachedDevices(), now), now);
  json::Object reply = fallbackFleet(recordList(devices), true);
  reply.append("central_error", centralError.message);
  reply.append("online_source", "local_connector");
  writeFleetReply(w, 200, std::move(reply));
}

}  // namespace

httpserver::Handler fleetStatusRoute(const FleetContext& fleet) {
  // The context is captured by reference and must outlive the handler.
  return [&fleet](httpserver::Request&, httpserver::ResponseWriter& w) {
    auto central = fleet.central("GET", kFleetPath, nullptr);
    // A reply that is no object becomes a failure of kind invalidInput, which leads to the
    // autonomous view and leaves the cache in place.
    if (central && !central->isObject()) {
      central = fail("central fleet reply is not a JSON object", ErrorKind::invalidInput);
    }
    if (central) return answerFromCentral(fleet, w, std::move(*central));
    // The cache goes too, or a later outage would bring back the terminals of a deleted
    // installation.
    if (isDeletedOnServer(central.error())) {
      fleet.cache.clear();
      json::Object reply = fallbackFleet(json::Value::array(), false);
      reply.append("deleted_on_server", true);
      reply.append("central_error", central.error().message);
      return writeFleetReply(w, 200, std::move(reply));
    }
    answerAutonomous(fleet, w, central.error());
  };
}

httpserver::Handler fleetClientUpdateRoute(const FleetContext& fleet,
                                           std::string_view centralPath) {
  // The path is copied because the caller's view may end before the handler runs; the context is
  // still held by reference.
  return [&fleet, path = std::string(centralPath)](httpserver::Request& request,
                                                   httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    const json::Value empty = json::Value::object();
    auto relayed = fleet.central("POST", path, &empty);
    if (relayed && relayed->isObject()) return writeFleetReply(w, 200, std::move(*relayed));
    if (relayed) relayed = fail("reply is not a JSON object", ErrorKind::invalidInput);
    auto agents = fleetAgents(fleet);
    // When the connector fails as well, "devices" is null, which the page can tell from an empty
    // list.
    json::Object reply = fallbackFleet(agents ? recordList(*agents) : json::Value(), false);
    // The shared fallback is adapted: this reply says nothing of autonomy and reports "ok" as
    // false.
    reply.erase("autonomous");
    reply.set("ok", false);
    reply.append("error", "центральный сервер недоступен: " + relayed.error().message);
    writeFleetReply(w, 502, std::move(reply));
  };
}

}  // namespace scanlume::manager
