#pragma once

// Where the Windows programs the desktop manager runs are found: PowerShell (the launcher of
// the elevated installers), sc.exe, tasklist.exe and taskkill.exe, under the paths they have in
// one tool folder, the system's own on Windows. Tests name a folder of stand-ins laid out the
// same way.

#include <filesystem>
#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::manager {

inline constexpr settings::Setting kWindowsTools{"SCANLUME_WINDOWS_TOOLS", "C:\\Windows\\System32"};

// The program's file in the tool folder (kWindowsTools, read once at the start), e.g.
// windowsTool(folder, "tasklist.exe").
std::filesystem::path windowsTool(const std::filesystem::path& folder, std::string_view fileName);

// Windows PowerShell: WindowsPowerShell\v1.0\powershell.exe in the tool folder.
std::filesystem::path powerShellProgram(const std::filesystem::path& folder);

}  // namespace scanlume::manager
