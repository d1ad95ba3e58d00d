#include <fmt/format.h>

#include <chrono>

#include "internal/clock/poll.h"
#include "internal/text/text.h"
#include "internal/url/base.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/adb/device_readers.h"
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

// A link and a heartbeat newer than those the Agent reported before the reboot. Both times are
// the terminal's own: its clock may be minutes away from the computer's, so they are compared
// with each other only.
bool transportFresh(const AgentStatus& status, const AgentStatus& before) {
  return status.transport_last_ok_at > before.transport_last_ok_at;
}
bool heartbeatFresh(const AgentStatus& status, const AgentStatus& before) {
  return status.heartbeat_last_ok_at > before.heartbeat_last_ok_at;
}

// The Agent came back by itself after the reboot: the right version, its token, and a fresh link
// and heartbeat.
bool agentCameBack(const AgentStatus& status, std::string_view serverURL,
                   const AgentStatus& before) {
  return versionAtLeast(status.package_version, "3.1") &&
         sameVersion(status.package_version, status.agent_version) &&
         sameServer(status.server_url) == sameServer(serverURL) && status.token_set &&
         status.transport_online && status.heartbeat_online && transportFresh(status, before) &&
         heartbeatFresh(status, before);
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
                               const AgentStatus& beforeReboot) {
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
  const bool back = clock::pollFor(kit.clock, 150s, 1500ms, kit.stop, [&] {
    last = readAgentStatus(kit, adbPath, serial);
    return agentCameBack(last, serverURL, beforeReboot);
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
      transportFresh(last, beforeReboot), last.heartbeat_online, heartbeatFresh(last, beforeReboot),
      text::quote(last.auth_state), text::quote(last.last_error),
      text::quote(last.transport_error)));
}

}  // namespace scanlume::manager
