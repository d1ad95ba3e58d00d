#pragma once

// Where the Windows programs the terminal tools run are found: tasklist.exe, taskkill.exe and
// sc.exe by their file names in one tool folder (the system's own on Windows; tests name a
// folder of stand-ins).

#include <filesystem>
#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::manager {

inline constexpr settings::Setting kWindowsTools{"SCANLUME_WINDOWS_TOOLS", "C:\\Windows\\System32"};

// The program's file in the tool folder, e.g. windowsTool("tasklist.exe").
std::filesystem::path windowsTool(std::string_view fileName);

}  // namespace scanlume::manager
