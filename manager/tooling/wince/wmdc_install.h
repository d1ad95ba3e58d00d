#pragma once

// Windows Mobile Device Center installed from the package cache: the x64 driver package and the
// WMDC Helper package run by one elevated PowerShell script, whose result file alone proves
// success. Only packages that a server catalog pinned down by size and SHA-256, and whose cached
// files match, are run: they run with administrator rights.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "manager/components/component.h"

namespace scanlume::manager {

struct WMDCPackages {
  std::filesystem::path helper;       // wmdc_x64
  std::filesystem::path driverAmd64;  // wmdc_drv_amd64
  std::filesystem::path driverX86;    // wmdc_drv_x86: required, though never run
};

// The three packages' local files, checked in the order wmdc_x64, wmdc_drv_amd64,
// wmdc_drv_x86. The error is the page's sentence about the first one missing from the catalog,
// not verified against a server catalog, or absent from the cache.
Result<WMDCPackages> requireWMDCPackages(
    const ComponentCatalog& catalog,
    const std::function<std::filesystem::path(std::string_view key)>& componentPath);

// One line of PowerShell statements: both packages started and waited for in `folder`, their
// exit codes judged (the driver's 0, 1641 and 3010 count as success), then
// "driver=<code>;helper=<code>;reboot=1" written to `result`. Every path is a quoted literal.
std::string buildWMDCInstallScript(const std::filesystem::path& driver,
                                   const std::filesystem::path& helper,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& result);

// The hidden launcher's command: the script encoded, started elevated, its failure code passed
// on.
std::string wmdcLauncherCommand(std::string_view script);

// Whether the result file's content confirms the installation: it holds "helper=0" and
// "reboot=1".
bool wmdcInstallConfirmed(const std::optional<std::string>& result);

}  // namespace scanlume::manager
