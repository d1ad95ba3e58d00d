#include "manager/shell/startup/core_start.h"

#include <fmt/format.h>

#include <optional>

#include "internal/platform/detached_start.h"
#include "internal/platform/service_presence.h"
#include "internal/version/version.h"
#include "manager/shell/startup/probes.h"

namespace scanlume::manager {

namespace {

using std::chrono::milliseconds;

// Far beyond a restart of the service's programs (a 2 s pause, then their starts) on a loaded
// machine.
constexpr std::chrono::seconds kServiceCoreWait{90};

constexpr milliseconds kProbeLimit{650};
constexpr milliseconds kProbePause{200};

Result<void> stopped() {
  return fail("запуск рабочего ядра прерван: Corvel Manager завершается", ErrorKind::aborted);
}

// Whether a core answers within one probe, or after a pause (the wait's rhythm).
bool answersWithinARound(CoreClient& core, clock::Clock& clock, std::stop_token stop) {
  if (core.statusOK(kProbeLimit)) return true;
  clock.sleepFor(kProbePause, stop);
  return false;
}

// One status probe of the service's core: none while nothing answers. A core that answers with
// an error (over settings it cannot read, say) is up all the same: the page shows its error, and
// waiting would keep the page away for nothing.
std::optional<Result<void>> servicesCoreAnswer(CoreClient& core, std::stop_token stop) {
  auto reply = core.exchange("GET", "/api/status", nullptr, kProbeLimit, stop);
  if (!reply) return std::nullopt;
  if (reply->ok()) return Result<void>{};
  const CoreHTTPError error = reply->httpError();
  return fail(error.text(), error.kind());
}

// While the service runs, its supervisor starts the core: it may be between two starts of its
// programs, or not have started them yet. A core of ours would take the port from it, and the
// supervisor would start its programs again and again for as long as ours ran. The outcome,
// or none once the service no longer runs (a core is then ours to start).
std::optional<Result<void>> waitForTheServicesCore(CoreClient& core, clock::Clock& clock,
                                                   std::stop_token stop) {
  const auto deadline = clock.steadyNow() + kServiceCoreWait;
  while (platform::serviceRunning(core.folder().root)) {
    if (stop.stop_requested()) return stopped();
    if (auto answer = servicesCoreAnswer(core, stop)) return *answer;
    if (clock.steadyNow() >= deadline) {
      return fail("служба Scanlume запущена, но её рабочее ядро не ответило на /api/status",
                  ErrorKind::unavailable);
    }
    clock.sleepFor(kProbePause, stop);
  }
  return std::nullopt;
}

}  // namespace

Result<void> startCore(const std::filesystem::path& ownFolder, CoreClient& core,
                       const std::string& coreAddress, clock::Clock& clock, std::stop_token stop) {
  if (core.statusOK(milliseconds(500))) return {};
  if (auto waited = waitForTheServicesCore(core, clock, stop)) return *waited;
  if (tcpReachable(coreAddress, milliseconds(250))) {
    return fail(fmt::format("порт {} занят другим процессом", portOf(coreAddress)),
                ErrorKind::conflict);
  }
  const std::filesystem::path program =
      ownFolder / (std::string(kCoreProgramName) + std::string(platform::kProgramFileSuffix));
  std::error_code error;
  if (!std::filesystem::exists(program, error)) {
    return fail(fmt::format("не найден {}", program.string()), ErrorKind::notFound);
  }
  if (stop.stop_requested()) return stopped();
  // It gives way once the service runs (see waitForTheServicesCore).
  auto started = platform::startDetached(
      {.program = program,
       .workingFolder = ownFolder,
       .environment = platform::withVariable(platform::processEnvironment(),
                                             platform::kStandInCore.envName(), "1")});
  if (!started) return std::unexpected(started.error());
  platform::reapWhenEnded(*started);
  for (int round = 0; round < 60; ++round) {
    if (stop.stop_requested()) return stopped();
    if (answersWithinARound(core, clock, stop)) return {};
  }
  return fail(fmt::format("рабочее ядро Corvel Manager v{} не ответило на /api/status", kVersion),
              ErrorKind::unavailable);
}

}  // namespace scanlume::manager
