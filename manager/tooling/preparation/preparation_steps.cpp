#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/clock/poll.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "internal/url/base.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/fleet/fleet.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/preparation/preparation.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const AdbKit& kitOf(const PreparationContext& context) {
  return context.tools.auth.adb;
}

bool lowerContains(std::string_view output, std::string_view word) {
  return text::toLower(output).find(word) != std::string::npos;
}

std::string sameServer(std::string_view url) {
  return text::toLower(url::withoutTrailingSlashes(url));
}

// The connector's own record of the terminal shows a contact of its new boot: a boot id other
// than the one it held before the reboot. The terminal's own times cannot tell: its clock may
// be minutes away from the computer's and be set anew at boot. Without the record from before
// the reboot nothing is new.
std::string bootID(const DeviceRecord& record) {
  const json::Value* boot = record.find("agent_boot_id");
  return boot && boot->isString() ? text::trimmed(boot->asString()) : std::string();
}
bool newBoot(const std::optional<DeviceRecord>& after, const std::optional<DeviceRecord>& before) {
  if (!after || !before) return false;
  const std::string boot = bootID(*after);
  return !boot.empty() && boot != bootID(*before);
}

// The link and the heartbeat, each online by the connector's own times (this computer's clock),
// with the new boot heard.
bool transportFresh(const std::optional<DeviceRecord>& after,
                    const std::optional<DeviceRecord>& before) {
  return newBoot(after, before) && recordFlag(*after, "transport_online");
}
bool heartbeatFresh(const std::optional<DeviceRecord>& after,
                    const std::optional<DeviceRecord>& before) {
  return newBoot(after, before) && recordFlag(*after, "heartbeat_online");
}

// The Agent came back by itself after the reboot: the right version, its token, its link and
// heartbeat online, and the connector heard both from the new boot.
bool agentCameBack(const AgentStatus& status, std::string_view serverURL,
                   const std::optional<DeviceRecord>& after,
                   const std::optional<DeviceRecord>& before) {
  return versionAtLeast(status.package_version, "3.1") &&
         sameVersion(status.package_version, status.agent_version) &&
         sameServer(status.server_url) == sameServer(serverURL) && status.token_set &&
         status.transport_online && status.heartbeat_online && transportFresh(after, before) &&
         heartbeatFresh(after, before);
}

}  // namespace

Result<void> checkAgentResponds(const PreparationContext& context, Job& job,
                                const fs::path& adbPath, std::string_view serial) {
  const AdbKit& kit = kitOf(context);
  for (int pass = 1; pass <= 2; ++pass) {
    if (auto ready = waitForAdbDevice(kit, &job, adbPath, serial, 45s); !ready) return ready;
    const AgentStatus status = readAgentStatus(kit, adbPath, serial);
    if (!text::trim(status.agent_version).empty()) {
      kit.jobs.log(job, "Agent отвечает: v" + status.agent_version);
      return {};
    }
    if (pass == 1) {
      const CommandResult started =
          adbDevice(kit, 25s, adbPath, serial,
                    {"shell", "am", "start", "-W", "-n", kit.agentPackage + "/.MainActivity"});
      kit.jobs.detail(&job, "Запуск Agent для самопроверки: " + shortOutput(started.output));
      kit.clock.sleepFor(2500ms, kit.stop);
    }
  }
  return fail(fmt::format("Scanlume Agent установлен, но не отвечает. AndroidRuntime: {}",
                          logcatErrors(kit, adbPath, serial)));
}

Result<void> setDeviceName(const PreparationContext& context, Job& job, const fs::path& adbPath,
                           std::string_view serial, std::string_view name) {
  const AdbKit& kit = kitOf(context);
  if (auto ready = waitForAdbDevice(kit, &job, adbPath, serial, 60s); !ready) return ready;
  // Separate words, each quoted for the device's shell by the kit: the Agent gets the name as it
  // is, whatever it holds.
  const std::string& agent = kit.agentPackage;
  const CommandResult sent =
      adbDevice(kit, 25s, adbPath, serial,
                {"shell", "am", "broadcast", "-a", agent + ".SET_NAME", "-n",
                 agent + "/.ControlReceiver", "--es", "device_name", std::string(name)});
  const std::string output = shortOutput(sent.output);
  kit.jobs.detail(&job, "Имя устройства: " + output);
  if (sent.error || lowerContains(sent.output, "exception") ||
      lowerContains(sent.output, "error:")) {
    return fail(fmt::format("имя устройства не сохранено: {}", output));
  }
  const std::string wanted(text::trim(name));
  const bool confirmed = clock::pollFor(kit.clock, 15s, 900ms, kit.stop, [&] {
    return text::trim(readAgentStatus(kit, adbPath, serial).name) == wanted;
  });
  kit.jobs.log(job, confirmed
                        ? "Имя подтверждено Agent: " + std::string(name)
                        : "Имя передано Agent; подтверждение будет получено после запуска службы");
  return {};
}

Result<void> configureDataWedge(const PreparationContext& context, Job& job,
                                const fs::path& adbPath, std::string_view serial) {
  const AdbKit& kit = kitOf(context);
  if (auto ready = waitForAdbDevice(kit, &job, adbPath, serial, 60s); !ready) return ready;
  kit.jobs.detail(&job, "Настройка DataWedge через Scanlume Agent");
  const CommandResult configured =
      adbDevice(kit, 45s, adbPath, serial,
                {"shell", "am", "broadcast", "-a", kit.agentPackage + ".CONFIGURE_DATAWEDGE", "-n",
                 kit.agentPackage + "/.ControlReceiver"});
  const std::string output = shortOutput(configured.output);
  kit.jobs.detail(&job, output);
  if (configured.error || lowerContains(configured.output, "failed") ||
      lowerContains(configured.output, "error")) {
    return fail(fmt::format("DataWedge не настроен: {}", output));
  }
  return waitForAdbDevice(kit, &job, adbPath, serial, 45s);
}

Result<void> verifyAfterReboot(const PreparationContext& context, Job& job, const fs::path& adbPath,
                               std::string_view serial, std::string_view serverURL,
                               std::string_view deviceID,
                               const std::optional<DeviceRecord>& beforeReboot) {
  const AdbKit& kit = kitOf(context);
  if (auto back = restartAdbAndWait(kit, &job, adbPath, serial, 210s); !back) {
    return fail(back.error().wrap("устройство не вернулось после контрольной перезагрузки"));
  }
  // A boot that never reports completion is no failure: the Agent's own check decides.
  clock::pollFor(kit.clock, 90s, 1500ms, kit.stop, [&] {
    const CommandResult booted =
        adbDevice(kit, 8s, adbPath, serial, {"shell", "getprop", "sys.boot_completed"});
    return text::trim(booted.output) == "1";
  });
  AgentStatus last;
  std::optional<DeviceRecord> record;
  const bool back = clock::pollFor(kit.clock, 150s, 1500ms, kit.stop, [&] {
    last = readAgentStatus(kit, adbPath, serial);
    // Read after the Agent's status: a contact the read brings about counts.
    record = connectorRecord(context, deviceID);
    return agentCameBack(last, serverURL, record, beforeReboot);
  });
  if (back) {
    kit.jobs.log(job,
                 "Контроль после reboot: Agent запустился сам, token сохранён, физическая связь и "
                 "heartbeat подтверждены");
    return {};
  }
  return fail(fmt::format(
      "контроль после reboot не пройден: package={} runtime={} server={} token={} transport={} "
      "transport_fresh={} heartbeat={} heartbeat_fresh={} auth_state={} error={} "
      "transport_error={}",
      text::quote(last.package_version), text::quote(last.agent_version),
      text::quote(last.server_url), last.token_set, last.transport_online,
      transportFresh(record, beforeReboot), last.heartbeat_online,
      heartbeatFresh(record, beforeReboot), text::quote(last.auth_state),
      text::quote(last.last_error), text::quote(last.transport_error)));
}

std::optional<DeviceRecord> connectorRecord(const PreparationContext& context,
                                            std::string_view deviceID) {
  auto found = findLocalAgent(context.tools.auth.fleet, deviceID);
  return found ? *found : std::nullopt;
}

}  // namespace scanlume::manager
