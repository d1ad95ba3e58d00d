#pragma once

// What the desktop manager hands to Windows PowerShell: the program it runs, values placed in
// script text as quoted literals, and whole scripts as -EncodedCommand arguments. The script
// texts are the same on every platform; only the program that reads them is a setting, so that
// a test's stand-in takes PowerShell's place here.
//
//   const std::string script = "Write-Host " + quoted(name);
//   runProgram(kPowerShellProgram.value(), {"-NoProfile", "-EncodedCommand",
//                                           encodedCommand(script)}, ...);

#include <string>
#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::manager::powershell {

// The PowerShell program the manager starts (the launcher of elevated scripts among others).
inline constexpr settings::Setting kPowerShellProgram{"SCANLUME_POWERSHELL", "powershell.exe"};

// The text as UTF-16 code units, low byte first (characters beyond U+FFFF as surrogate pairs):
// the form -EncodedCommand takes before base64.
std::string utf16LEBytes(std::string_view text);

// The argument of -EncodedCommand: standard base64, padded, of the script's UTF-16LE bytes.
std::string encodedCommand(std::string_view script);

// A single-quoted PowerShell literal of the value. Every quote character inside is doubled:
// the ASCII apostrophe and the typographic single quotes U+2018 to U+201B, which PowerShell
// also takes as quotes, so no value can end the literal early.
std::string quoted(std::string_view value);

}  // namespace scanlume::manager::powershell
