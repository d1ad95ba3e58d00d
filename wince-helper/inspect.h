#pragma once

// What is installed on the connected terminal, and the settings sync that names it.

#include <string>

#include "internal/errors/error.h"
#include "wince-helper/console.h"
#include "wince-helper/inspect_result.h"
#include "wince-helper/options.h"
#include "wince-helper/remote_files.h"

namespace scanlume::wince {

// Never fails: what cannot be read counts as empty.
InspectResult runInspect(RemoteFiles& files);

// The trimmed content of a version file; the version every installed program has at least
// ("31.5") when that is empty or unreadable and the program is there; else empty.
std::string installedVersion(RemoteFiles& files, std::string_view versionFile,
                             std::string_view program);

// Writes the name, PIN and voice switch into the settings file and asks the application to
// restart.
Result<void> runSyncSettings(RemoteFiles& files, const Options& options, Console& console);

}  // namespace scanlume::wince
