#pragma once

// Installation of the official Android platform tools into the data folder: download with its
// size and SHA-256 checked before anything of it is unpacked, staging, a swap that keeps the
// replaced tools, and a check that the new adb runs, with the earlier tools put back when any
// step after the swap fails.

#include <string>

#include "cmd/manager-core/android/android.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

struct ToolsInstalled {
  std::string path;     // the adb now configured
  std::string message;  // for the administrator
};

// Finds or installs adb and saves its path in adb_path. Installations take turns. A download
// that fails or brings no working official tools fails with ErrorKind::unavailable; a failure
// on this computer (folders, files, settings) with no kind.
Result<ToolsInstalled> installPlatformTools(const AndroidContext& context,
                                            runtimecfg::RuntimeConfig& config);

// A ZIP entry's name as a path inside the tools folder: back-slashes read as slashes, only
// names under "platform-tools/" with that prefix removed, cleaned of repeated separators and
// dot elements. Empty for entries that are not unpacked (outside the folder, the folder
// itself, anything that would climb out of the staging folder or is absolute).
std::string toolsEntryPath(std::string name);

}  // namespace scanlume::managercore
