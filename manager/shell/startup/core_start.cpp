#include "manager/shell/startup/core_start.h"

#include <fmt/format.h>

#include "internal/platform/detached_start.h"
#include "internal/version/version.h"
#include "manager/shell/startup/probes.h"

namespace scanlume::manager {

Result<void> startCore(const std::filesystem::path& ownFolder, CoreClient& core,
                       const std::string& coreAddress, clock::Clock& clock) {
  using std::chrono::milliseconds;
  if (core.statusOK(milliseconds(500))) return {};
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
  auto started = platform::startDetached({.program = program, .workingFolder = ownFolder});
  if (!started) return std::unexpected(started.error());
  platform::reapWhenEnded(*started);
  for (int round = 0; round < 60; ++round) {
    if (core.statusOK(milliseconds(650))) return {};
    clock.sleepFor(milliseconds(200));
  }
  return fail(fmt::format("рабочее ядро Corvel Manager v{} не ответило на /api/status", kVersion),
              ErrorKind::unavailable);
}

}  // namespace scanlume::manager
