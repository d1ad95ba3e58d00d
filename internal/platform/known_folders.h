#pragma once

// Folders the system keeps shared state in.

#include <string>

namespace scanlume::platform {

// The machine-wide application data folder: %ProgramData% taken as it is when set and not
// empty, otherwise the platform's fixed fallback ("C:\ProgramData" on Windows, "/var/lib" on
// POSIX systems, which have no such variable).
std::string programDataFolder();

}  // namespace scanlume::platform
