/*
 * Answers a repair request in three stages run one after another. readRepairTarget combines the
 * body, the fleet record and the core's configuration into a RepairTarget; ensureAgent reaches the
 * terminal and sees that its Agent is new enough; repairTokens obtains a token and pushes it to
 * the Agent, then to the Client. The first two stages return a Refusal, which the handler writes
 * as the reply, while the last writes its own. The notes started by ensureAgent are moved into
 * repairTokens and grow with each push.
 */
#include "manager/tooling/repair/agent_repair.h"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <optional>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/adb/configured_adb.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1 << 20 is 1,048,576 bytes, the limit given to readTextMembers for the request body.
constexpr std::size_t kMaxBody = 1 << 20;
// Applied twice in ensureAgent: to the version the catalog offers and to the one on the terminal.
constexpr std::string_view kLeastAgentVersion = "3.1";

// Values as the client sent them; readRepairTarget trims the two ids.
struct AgentRepairRequest {
  std::string deviceID;
  std::string hardwareID;
  std::string name;
};

// The body as {"device_id", "hardware_id", "name"}, each text; null or absent is empty.
Result<AgentRepairRequest> readRepairRequest(httpserver::Request& request) {
  AgentRepairRequest decoded;
  // The members are written straight into `decoded` through these pointers; after an error it is
  // dropped, so a half-read request goes no further.
  auto body = readTextMembers(request, kMaxBody,
                              {{"device_id", &decoded.deviceID},
                               {"hardware_id", &decoded.hardwareID},
                               {"name", &decoded.name}});
  if (!body) return fail(body.error());
  return decoded;
}

// A failure reached after the token step began: with the notes and the Agent's status.
void writeTokenFailure(httpserver::ResponseWriter& w, const Error& error,
                       const std::vector<std::string>& logs, const AgentStatus& status) {
  json::Array lines;
  for (const std::string& line : logs) lines.emplace_back(line);
  writeReply(w, 502,
             json::Value::object({{"ok", false},
                                  {"error", error.message},
                                  {"logs", json::Value(std::move(lines))},
                                  {"status", agentStatusJSON(status)}}));
}

// Returns a copy, so the caller does not depend on how long the catalog lives.
std::optional<Component> agentEntry(const ComponentCatalog& catalog) {
  for (const Component& entry : catalog.components) {
    if (entry.key == "agent") return entry;
  }
  return std::nullopt;
}

// What a repair request is refused with.
struct Refusal {
  // The HTTP status of the reply, such as 404 for a terminal the fleet does not know.
  int status = 0;
  std::string error;
};

// The terminal a repair is for, as the request, the fleet and the core's configuration give it.
struct RepairTarget {
  std::string deviceID{};
  std::string serial{};
  std::string name{};
  fs::path adbPath{};
};

// The result converts to either stage's std::expected, so readRepairTarget and ensureAgent can
// both return it.
std::unexpected<Refusal> refuse(int status, std::string error) {
  return std::unexpected(Refusal{.status = status, .error = std::move(error)});
}

// The request read: the terminal known to the fleet, its USB serial, and adb configured.
std::expected<RepairTarget, Refusal> readRepairTarget(const RepairContext& repair,
                                                      httpserver::Request& request) {
  auto asked = readRepairRequest(request);
  // The reader's own error is replaced by one fixed text: broken JSON and a number as device_id
  // get the same 400.
  if (!asked) return refuse(400, "Некорректные параметры");
  RepairTarget target{.deviceID = text::trimmed(asked->deviceID),
                      .serial = text::trimmed(asked->hardwareID)};
  // Uses the serial from the request, before the fleet record can fill an empty one below.
  target.name = defaultDeviceName(asked->name, target.serial);
  if (target.deviceID.empty()) return refuse(400, "Не указан ID устройства");

  // A failed lookup and an unknown terminal get the same 404.
  auto record = findFleetDevice(repair.auth.fleet, target.deviceID);
  if (!record || !*record) return refuse(404, "Устройство не найдено в новом Manager");
  // The fleet's serial is a fallback; one sent in the request wins.
  if (target.serial.empty()) target.serial = text::trimmed(recordText(**record, "hardware_id"));
  // The literal text "<nil>" counts as no serial, whether it came from the request or the record.
  if (target.serial.empty() || target.serial == "<nil>") {
    return refuse(400, "Не определён USB/ADB serial устройства");
  }

  auto config = repair.core("GET", "/api/config", nullptr);
  if (!config) return refuse(503, config.error().message);
  target.adbPath = configuredAdbPath(*config);
  if (target.adbPath.empty()) return refuse(400, "ADB не настроен");
  return target;
}

// The device reached over adb and an Agent of at least 3.1 on it, fetched and installed when
// it runs an older one; the lines of what was done.
std::expected<std::vector<std::string>, Refusal> ensureAgent(const RepairContext& repair,
                                                             const RepairTarget& target) {
  const AdbKit& kit = repair.auth.adb;
  const fs::path& adbPath = target.adbPath;
  // Starting the adb server separately gives it its own 20 s, so a slow start does not use up the
  // 45 s allowed for the device below.
  if (const CommandResult started = runCommand(kit.clock, 20s, adbPath, {"start-server"});
      started.error) {
    return refuse(502, started.error->message);
  }
  // waitForAdbDevice gets a raw pointer, so this shared_ptr must stay in scope during the wait.
  // The nanosecond time tells the names of separate repairs apart.
  const std::shared_ptr<Job> job =
      JobRegistry::unlisted(fmt::format("agent-repair-{}", clock::unixNanos(kit.clock)));
  if (auto ready = waitForAdbDevice(kit, job.get(), adbPath, target.serial, 45s); !ready) {
    return refuse(502, "Устройство не доступно по USB/ADB: " + ready.error().message);
  }

  // Checked before the installed version is read: if the catalog offers 3.0, the answer is 409
  // even for a terminal that already runs 3.1.
  const std::optional<Component> agent = agentEntry(repair.catalogs.loadCatalog(false));
  if (!agent || !agent->available || !versionAtLeast(agent->version, kLeastAgentVersion)) {
    return refuse(409, "На Server не опубликован Scanlume Agent 3.1 candidate");
  }
  // The cached package's path: the download writes here and the install below reads from here.
  // With local_ok set, the download is skipped.
  const fs::path apk = repair.packages.componentPath("agent");
  if (!agent->local_ok) {
    if (auto fetched =
            downloadVerifiedFile(repair.downloads, agent->url, apk, agent->sha256, agent->size);
        !fetched) {
      return refuse(502, "Загрузка Agent 3.1: " + fetched.error().message);
    }
  }

  std::vector<std::string> logs;
  const std::string installed = packageVersion(kit, adbPath, target.serial, kit.agentPackage);
  // Compared with the minimum, not with the catalog: an installed 3.1 stays even when 3.2 is
  // published, while 3.0 is replaced.
  if (versionAtLeast(installed, kLeastAgentVersion)) {
    logs.push_back("Agent " + installed + " уже установлен");
    return logs;
  }
  // -r replaces the app and keeps its data; -d permits a lower version code.
  const CommandResult install =
      adbDevice(kit, 150s, adbPath, target.serial, {"install", "-r", "-d", apk.string()});
  // Built before the check because it serves both ways: as the error of a refused install or as
  // the note of a good one.
  std::string line = "Установка Agent 3.1: " + shortOutput(install.output);
  // A command that ends without an error is not enough: the output must also contain "success", in
  // any letter case.
  if (install.error || text::toLower(install.output).find("success") == std::string::npos) {
    return refuse(502, std::move(line));
  }
  logs.push_back(std::move(line));
  return logs;
}

// A fresh local token for the terminal, handed to its Agent and its Client; the reply says how
// that went, with the lines of the whole repair.
void repairTokens(const RepairContext& repair, const RepairTarget& target,
                  std::vector<std::string> logs, httpserver::ResponseWriter& w) {
  const AuthorisationContext& auth = repair.auth;
  const AdbKit& kit = auth.adb;
  const fs::path& adbPath = target.adbPath;
  const std::string& serial = target.serial;
  const std::vector<std::string> addresses = deviceIPv4(kit, adbPath, serial);
  // The token is requested before anything is pushed, so a refusal here leaves the Agent and
  // Client as they were. The first IPv4 address is sent, or empty text if the terminal has none.
  auto bootstrap = requestLocalBootstrap(
      auth, {.deviceID = target.deviceID,
             .name = target.name,
             .clientVersion = packageVersion(kit, adbPath, serial, auth.clientPackage),
             .ip = addresses.empty() ? std::string() : addresses.front(),
             .hardwareID = serial});
  // No Agent status has been read yet, so this failure and the next are plain ones, without notes
  // or status.
  if (!bootstrap) {
    return writeFailure(w, 502, "Локальный token не выдан: " + bootstrap.error().message);
  }
  auto serverURL = repair.deviceServerURL();
  if (!serverURL) return writeFailure(w, 503, serverURL.error().message);

  // Shared by both pushes, so the Agent and the Client get the same server address, name and
  // device id.
  const Credentials terminal{
      .serverURL = *serverURL, .name = target.name, .deviceID = target.deviceID};
  // The status is used whether or not the push succeeded, which is why it sits beside `result` and
  // not inside it.
  AgentTokenPush agentPush =
      pushAgentToken(auth, adbPath, serial, terminal, serial, bootstrap->deviceToken, logs);
  if (!agentPush.result) {
    return writeTokenFailure(w, agentPush.result.error(), logs, agentPush.status);
  }
  // Reached once the Agent has accepted the token. If the Client then fails, the Agent keeps its
  // token, and the reply still carries the Agent's notes and status.
  if (auto client = pushClientToken(auth, adbPath, serial, terminal, bootstrap->deviceToken, logs);
      !client) {
    return writeTokenFailure(w, client.error(), logs, agentPush.status);
  }
  json::Array lines;
  for (const std::string& line : logs) lines.emplace_back(line);
  // The status is the one from the Agent's push; it is not read again after the Client's.
  writeReply(w, 200,
             json::Value::object(
                 {{"ok", true},
                  {"message",
                   "Авторизация Agent и Client восстановлена без полной повторной подготовки "
                   "устройства"},
                  {"logs", json::Value(std::move(lines))},
                  {"status", agentStatusJSON(agentPush.status)}}));
}

}  // namespace

// The handler holds `repair` by reference, so the context must outlive the route.
httpserver::Handler agentRepairRoute(const RepairContext& repair) {
  return [&repair](httpserver::Request& request, httpserver::ResponseWriter& w) {
    // requireMethod has already answered when it returns false, so nothing more is written here.
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    auto target = readRepairTarget(repair, request);
    if (!target) return writeFailure(w, target.error().status, target.error().error);
    auto logs = ensureAgent(repair, *target);
    if (!logs) return writeFailure(w, logs.error().status, logs.error().error);
    repairTokens(repair, *target, std::move(*logs), w);
  };
}

}  // namespace scanlume::manager
