#pragma once

// Folders the system keeps shared state in.

#include <filesystem>
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::platform {

// The machine-wide application data folder: %ProgramData% taken as it is when set and not
// empty, otherwise the platform's fixed fallback ("C:\ProgramData" on Windows, "/var/lib" on
// POSIX systems, which have no such variable).
std::string programDataFolder();

// The signed-in user's own configuration folder (%AppData% on Windows; on POSIX systems
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config); none when it cannot be
// determined.
std::optional<std::string> userConfigFolder();

// The folder that holds the running program's own file, or why it cannot be determined.
Result<std::filesystem::path> ownProgramFolder();

}  // namespace scanlume::platform
