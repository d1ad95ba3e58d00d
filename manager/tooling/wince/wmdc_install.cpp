/*
 * Checks the packages, builds the PowerShell text that installs them, and judges the outcome from
 * what a result file holds. The script from buildWMDCInstallScript is wrapped by
 * wmdcLauncherCommand, and wmdcInstallConfirmed looks for the fields that script writes, so the
 * two must change together. Nothing here starts a process: the functions return paths, text or a
 * verdict.
 */
#include "manager/tooling/wince/wmdc_install.h"

#include <array>

#include "manager/powershell/powershell.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;

bool usableFile(const fs::path& path) {
  std::error_code ec;
  // A failed file_size returns the largest uintmax_t, which passes the > 0 test, so ec has to be
  // checked after it.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

}  // namespace

Result<WMDCPackages> requireWMDCPackages(
    const ComponentCatalog& catalog,
    const std::function<fs::path(std::string_view key)>& componentPath) {
  WMDCPackages packages;
  const std::array<std::pair<std::string_view, fs::path*>, 3> wanted{{
      {"wmdc_x64", &packages.helper},
      {"wmdc_drv_amd64", &packages.driverAmd64},
      {"wmdc_drv_x86", &packages.driverX86},
  }};
  // The pointers lead into packages, which is returned only when all three entries pass; the first
  // failure discards the paths already filled in.
  for (const auto& [key, into] : wanted) {
    const Component* entry = findComponent(catalog, key);
    if (!entry || !entry->available) {
      return fail("компонент " + std::string(key) + " отсутствует на Server");
    }
    // The offline catalog vouches only for what the cache holds; these files run elevated, so
    // only a server catalog's size and digest count.
    if (!entry->local_ok || catalog.catalog_source != "server") {
      return fail("компонент " + entry->label + " не загружен или не прошёл SHA-256/размер");
    }
    const fs::path path = componentPath(key);
    if (!usableFile(path)) {
      return fail("компонент " + entry->label + " отсутствует локально: " + path.string());
    }
    *into = path;
  }
  return packages;
}

std::string buildWMDCInstallScript(const fs::path& driver, const fs::path& helper,
                                   const fs::path& folder, const fs::path& result) {
  const std::string where = powershell::quoted(folder.string());
  // Stop and the throws end the script at the first failure, so Set-Content runs only after both
  // programs succeeded. Driver 3010 with helper 0 writes driver=3010;helper=0;reboot=1, while
  // helper 3010 throws and writes nothing.
  return "$ErrorActionPreference='Stop'; Set-Location -LiteralPath " + where +
         "; $d=Start-Process -FilePath " + powershell::quoted(driver.string()) +
         " -WorkingDirectory " + where +
         " -Wait -PassThru; if(@(0,1641,3010) -notcontains $d.ExitCode){ throw \"WMDC driver "
         "exit code $($d.ExitCode)\" }; $h=Start-Process -FilePath " +
         powershell::quoted(helper.string()) + " -WorkingDirectory " + where +
         " -Wait -PassThru; if($h.ExitCode -ne 0){ throw \"WMDC Helper exit code "
         "$($h.ExitCode)\" }; Set-Content -LiteralPath " +
         powershell::quoted(result.string()) +
         " -Value (\"driver=\"+$d.ExitCode+\";helper=\"+$h.ExitCode+\";reboot=1\") -Encoding "
         "ASCII";
}

std::string wmdcLauncherCommand(std::string_view script) {
  return powershell::startElevated({"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                    powershell::encodedCommand(script)}) +
         "; if($p.ExitCode -ne 0){ exit $p.ExitCode }";
}

bool wmdcInstallConfirmed(const std::optional<std::string>& result) {
  // The script writes reboot=1 last and unconditionally, so it marks a complete line. The driver's
  // code needs no test, since a refused one stops the script before it writes.
  return result && result->find("helper=0") != std::string::npos &&
         result->find("reboot=1") != std::string::npos;
}

}  // namespace scanlume::manager
