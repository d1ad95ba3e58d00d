/*
 * Looks for the device center in files first, under folders named by environment variables, and
 * asks sc.exe about services only when no file is there. Each file lookup is an optional path, so
 * a variable that is unset or blank drops out of the list without ending the search. Nothing is
 * cached: every call repeats the lookups.
 */
#include "manager/tooling/wince/wmdc_detect.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/platform/program_run.h"
#include "internal/text/text.h"
#include "manager/windowstools/windows_tools.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;

// Applies to each query separately, so two that hang can cost about 6 s.
constexpr clock::Duration kServiceQueryTimeout = std::chrono::seconds(3);

// The folder a variable names, trimmed; none when it is unset or blank, so that no path is
// looked for relative to the manager's own working folder.
std::optional<fs::path> folderOf(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  const std::string_view folder = text::trim(value);
  if (folder.empty()) return std::nullopt;
  return fs::path(folder);
}

std::optional<fs::path> firstExisting(std::initializer_list<std::optional<fs::path>> paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    // The error_code overload makes a folder that can't be read count as absent instead of
    // throwing.
    if (path && fs::exists(*path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> under(const char* variable, const fs::path& rest) {
  auto folder = folderOf(variable);
  if (!folder) return std::nullopt;
  return *folder / rest;
}

}  // namespace

WMDCPresence detectWMDC(clock::Clock& clock, const fs::path& windowsTools) {
  const fs::path wmdc = fs::path("Windows Mobile Device Center") / "wmdc.exe";
  if (auto path = firstExisting({under("ProgramFiles", wmdc), under("ProgramFiles(x86)", wmdc),
                                 under("WINDIR", fs::path("WindowsMobile") / "wmdc.exe")})) {
    return {true, path->string()};
  }
  if (auto path = firstExisting({under("WINDIR", fs::path("System32") / "rapi.dll"),
                                 under("WINDIR", fs::path("SysWOW64") / "rapi.dll")})) {
    return {true, path->string()};
  }
  for (std::string_view service : std::array<std::string_view, 2>{"RapiMgr", "WcesComm"}) {
    const auto run =
        platform::runProgram(windowsTool(windowsTools, "sc.exe"), {"query", std::string(service)},
                             clock, kServiceQueryTimeout);
    // For an unknown service sc.exe prints an error without a SERVICE_NAME line; a stopped service
    // still has one and counts as found.
    if (!run.failure && text::toUpper(run.output).find("SERVICE_NAME") != std::string::npos) {
      return {true, "service:" + std::string(service)};
    }
  }
  return {};
}

}  // namespace scanlume::manager
