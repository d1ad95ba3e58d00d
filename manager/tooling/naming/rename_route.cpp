/*
 * Serves the request that names a terminal attached by USB. The handler checks the input, reads
 * the adb path from the core's configuration, matches the serial to a device id and then writes
 * the name in a fixed order: connector, central service, connector again, device. A failure up to
 * and including the first connector write ends the request with an error and leaves the later
 * steps undone. A failure of the central service does not: the name stays marked dirty in the
 * connector and the reply says so.
 */
#include <chrono>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"
#include "manager/tooling/adb/configured_adb.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1 << 20;

struct DeviceNameRequest {
  std::string serial;
  std::string name;
};

// The body as {"serial": text, "name": text}, trimmed; a member that is null or absent is empty.
Result<DeviceNameRequest> readNameRequest(httpserver::Request& request) {
  DeviceNameRequest decoded;
  // readTextMembers fills decoded through these pointers, so decoded must exist before the call.
  auto body =
      readTextMembers(request, kMaxBody, {{"serial", &decoded.serial}, {"name", &decoded.name}});
  if (!body) return fail(body.error());
  // Trimming here turns a serial of blanks into an empty one, which the route's own check then
  // refuses.
  decoded.serial = text::trim(decoded.serial);
  decoded.name = text::trim(decoded.name);
  return decoded;
}

// The central service's time of the name: a whole number above 0, as a number or decimal text.
std::optional<std::int64_t> positiveWholeNumber(const json::Value* value) {
  if (!value) return std::nullopt;
  std::optional<std::int64_t> number;
  if (value->isNumber()) {
    number = value->toInt64();
  } else if (value->isString()) {
    // " 1767225600123 " is accepted as text, while "soon" does not parse and leaves the number
    // unset.
    if (auto parsed = json::parseNumber(text::trim(value->asString()))) number = parsed->toInt64();
  }
  // Zero, negative and unreadable values all come out as none, so callers can fall back with
  // value_or.
  if (number && *number > 0) return number;
  return std::nullopt;
}

json::Value nameRecord(std::string_view deviceID, std::string_view name, std::int64_t time,
                       std::optional<bool> dirty) {
  json::Object record{{"device_id", deviceID}, {"name", name}, {"updated_at_ms", time}};
  // The mark is for the connector only; the record for the central service is built without the
  // member.
  if (dirty) record.append("dirty", *dirty);
  return record;
}

}  // namespace

httpserver::Handler deviceNameRoute(const NamingContext& naming) {
  // The context is captured by reference and must outlive the handler.
  return [&naming](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    auto asked = readNameRequest(request);
    if (!asked) return writeFailure(w, 400, "invalid json");
    if (asked->serial.empty() || asked->name.empty()) {
      return writeFailure(w, 400, "выбери устройство и укажи название");
    }
    // Read anew for each request, so a changed adb_path applies from the next rename on.
    auto config = naming.core("GET", "/api/config", nullptr);
    if (!config) {
      return writeFailure(
          w, 502, "не удалось прочитать локальную конфигурацию ADB: " + config.error().message);
    }
    const fs::path adbPath = configuredAdbPath(*config);
    if (adbPath.empty()) return writeFailure(w, 400, "ADB не настроен");
    auto match = matchAgentForUSB(naming, adbPath, asked->serial);
    if (!match) return writeFailure(w, 502, match.error().message);

    const std::int64_t askedAt = clock::unixMillis(naming.adb.clock);
    // Stored as dirty before the central service is tried, so that a failure there leaves the
    // connector holding the name as not yet sent.
    const json::Value dirty = nameRecord(match->deviceID, asked->name, askedAt, true);
    auto local = naming.fleet.connector("POST", "/api/local/device/name", &dirty);
    // A reply of another kind counts as a failure, because the members are looked up in it below.
    if (local && !local->isObject()) local = fail("reply is not a JSON object");
    if (!local) {
      return writeFailure(w, 502, "локальный Connector не сохранил имя: " + local.error().message);
    }
    // The connector stamps a local rename past the name it holds, which a clock that ran ahead
    // may have dated beyond now: the central service gets the stamp that was applied.
    const std::int64_t appliedAt =
        positiveWholeNumber(local->find("updated_at_ms")).value_or(askedAt);
    const json::Value renamed = nameRecord(match->deviceID, asked->name, appliedAt, std::nullopt);
    auto central = naming.fleet.central("POST", "/api/connector/manager/device/rename", &renamed);
    // Here the same check only makes the rename count as not synchronised.
    if (central && !central->isObject()) central = fail("reply is not a JSON object");
    const bool centralSync = central.has_value();
    // Name and time start as asked and applied; the central service may replace either, and the
    // second connector write and the reply use the outcome.
    std::string name = asked->name;
    std::int64_t time = appliedAt;
    if (central) {
      const std::string given(text::trim(json::defaultText(central->find("name"))));
      // A blank name or the text "<nil>" gives no name, and the asked one stays.
      if (!given.empty() && given != "<nil>") name = given;
      time = positiveWholeNumber(central->find("updated_at_ms")).value_or(appliedAt);
      // The same record with dirty false clears the mark. The result of this write is dropped, so
      // its failure does not fail the request.
      const json::Value clean = nameRecord(match->deviceID, name, time, false);
      (void)naming.fleet.connector("POST", "/api/local/device/name", &clean);
    }
    // The broadcast goes as separate words, so the name reaches the Agent as one value.
    const std::string& agent = naming.adb.agentPackage;
    adbDevice(naming.adb, 20s, adbPath, asked->serial,
              {"shell", "am", "broadcast", "-a", agent + ".SET_NAME", "-n",
               agent + "/.ControlReceiver", "--es", "device_name", name});

    // The services' replies are passed on whole; central is null when that service failed.
    json::Object reply{{"ok", true},
                       {"name", name},
                       {"device_id", match->deviceID},
                       {"match", match->reason},
                       {"central", central ? std::move(*central) : json::Value()},
                       {"local", std::move(*local)},
                       {"central_sync", centralSync},
                       {"updated_at_ms", time}};
    reply.append("message", centralSync
                                ? "Название сохранено на сервере, в Connector и Agent"
                                : "Название сохранено локально; после восстановления связи оно "
                                  "будет отправлено на сервер");
    writeReply(w, 200, reply);
  };
}

}  // namespace scanlume::manager
