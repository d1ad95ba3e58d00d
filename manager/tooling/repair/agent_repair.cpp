#include "manager/tooling/repair/agent_repair.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::string_view kLeastAgentVersion = "3.1";

struct AgentRepairRequest {
  std::string deviceID;
  std::string hardwareID;
  std::string name;
};

// The body as {"device_id", "hardware_id", "name"}, each text; null or absent is empty.
Result<AgentRepairRequest> readRepairRequest(httpserver::Request& request) {
  AgentRepairRequest decoded;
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

std::optional<Component> agentEntry(const ComponentCatalog& catalog) {
  for (const Component& entry : catalog.components) {
    if (entry.key == "agent") return entry;
  }
  return std::nullopt;
}

}  // namespace

httpserver::Handler agentRepairRoute(const RepairContext& repair) {
  return [&repair](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    auto asked = readRepairRequest(request);
    if (!asked) return writeFailure(w, 400, "Некорректные параметры");
    const std::string deviceID(text::trim(asked->deviceID));
    std::string serial(text::trim(asked->hardwareID));
    const std::string name = defaultDeviceName(asked->name, serial);
    if (deviceID.empty()) return writeFailure(w, 400, "Не указан ID устройства");

    const AuthorisationContext& auth = repair.auth;
    auto record = findFleetDevice(auth.fleet, deviceID);
    if (!record || !*record) {
      return writeFailure(w, 404, "Устройство не найдено в новом Manager");
    }
    if (serial.empty()) serial = text::trim(recordText(**record, "hardware_id"));
    if (serial.empty() || serial == "<nil>") {
      return writeFailure(w, 400, "Не определён USB/ADB serial устройства");
    }

    auto config = repair.core("GET", "/api/config", nullptr);
    if (!config) return writeFailure(w, 503, config.error().message);
    const fs::path adbPath(text::trim(json::defaultText(config->find("adb_path"))));
    if (adbPath.empty() || adbPath == "<nil>") return writeFailure(w, 400, "ADB не настроен");

    const AdbKit& kit = auth.adb;
    if (const CommandResult started = runCommand(kit.clock, 20s, adbPath, {"start-server"});
        started.error) {
      return writeFailure(w, 502, started.error->message);
    }
    const std::shared_ptr<Job> job = JobRegistry::unlisted(fmt::format(
        "agent-repair-{}",
        std::chrono::duration_cast<std::chrono::nanoseconds>(kit.clock.now().time_since_epoch())
            .count()));
    if (auto ready = waitForAdbDevice(kit, job.get(), adbPath, serial, 45s); !ready) {
      return writeFailure(w, 502, "Устройство не доступно по USB/ADB: " + ready.error().message);
    }

    const std::optional<Component> agent = agentEntry(repair.catalogs.loadCatalog(false));
    if (!agent || !agent->available || !versionAtLeast(agent->version, kLeastAgentVersion)) {
      return writeFailure(w, 409, "На Server не опубликован Scanlume Agent 3.1 candidate");
    }
    const fs::path apk = repair.packages.componentPath("agent");
    if (!agent->local_ok) {
      if (auto fetched =
              downloadVerifiedFile(repair.downloads, agent->url, apk, agent->sha256, agent->size);
          !fetched) {
        return writeFailure(w, 502, "Загрузка Agent 3.1: " + fetched.error().message);
      }
    }

    std::vector<std::string> logs;
    const std::string installed = packageVersion(kit, adbPath, serial, kit.agentPackage);
    if (versionAtLeast(installed, kLeastAgentVersion)) {
      logs.push_back("Agent " + installed + " уже установлен");
    } else {
      const CommandResult install =
          adbDevice(kit, 150s, adbPath, serial, {"install", "-r", "-d", apk.string()});
      const std::string line = "Установка Agent 3.1: " + shortOutput(install.output);
      if (install.error || text::toLower(install.output).find("success") == std::string::npos) {
        return writeFailure(w, 502, line);
      }
      logs.push_back(line);
    }

    const std::vector<std::string> addresses = deviceIPv4(kit, adbPath, serial);
    auto bootstrap = requestLocalBootstrap(
        auth, {.deviceID = deviceID,
               .name = name,
               .clientVersion = packageVersion(kit, adbPath, serial, auth.clientPackage),
               .ip = addresses.empty() ? std::string() : addresses.front(),
               .hardwareID = serial});
    if (!bootstrap) {
      return writeFailure(w, 502, "Локальный token не выдан: " + bootstrap.error().message);
    }
    auto serverURL = repair.deviceServerURL();
    if (!serverURL) return writeFailure(w, 503, serverURL.error().message);

    const Credentials terminal{.serverURL = *serverURL, .name = name, .deviceID = deviceID};
    AgentTokenPush agentPush =
        pushAgentToken(auth, adbPath, serial, terminal, serial, bootstrap->deviceToken, logs);
    if (!agentPush.result) {
      return writeTokenFailure(w, agentPush.result.error(), logs, agentPush.status);
    }
    if (auto client =
            pushClientToken(auth, adbPath, serial, terminal, bootstrap->deviceToken, logs);
        !client) {
      return writeTokenFailure(w, client.error(), logs, agentPush.status);
    }
    json::Array lines;
    for (const std::string& line : logs) lines.emplace_back(line);
    writeReply(w, 200,
               json::Value::object(
                   {{"ok", true},
                    {"message",
                     "Авторизация Agent и Client восстановлена без полной повторной подготовки "
                     "устройства"},
                    {"logs", json::Value(std::move(lines))},
                    {"status", agentStatusJSON(agentPush.status)}}));
  };
}

}  // namespace scanlume::manager
