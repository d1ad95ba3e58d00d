#pragma once

// What the desktop manager hands to Windows PowerShell: values placed in script text as quoted
// literals, and whole scripts as -EncodedCommand arguments. The script texts are the same on
// every platform; the program that reads them is found in the tool folder
// (manager/windowstools), where a test puts its stand-in.
//
//   const std::string script = "Write-Host " + quoted(name);
//   runProgram(powerShellProgram(), {"-NoProfile", "-EncodedCommand", encodedCommand(script)},
//              ...);

#include <string>
#include <string_view>
#include <vector>

namespace scanlume::manager::powershell {

// The text as UTF-16 code units, low byte first (characters beyond U+FFFF as surrogate pairs):
// the form -EncodedCommand takes before base64.
std::string utf16LEBytes(std::string_view text);

// The argument of -EncodedCommand: standard base64, padded, of the script's UTF-16LE bytes.
std::string encodedCommand(std::string_view script);

// A single-quoted PowerShell literal of the value. Every quote character inside is doubled:
// the ASCII apostrophe and the typographic single quotes U+2018 to U+201B, which PowerShell
// also takes as quotes, so no value can end the literal early.
std::string quoted(std::string_view value);

// The statement that starts an elevated PowerShell with the arguments (each quoted) and waits
// for it, keeping it in $p: "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait
// -PassThru -ArgumentList @(...)". The elevation prompt is shown when it runs.
std::string startElevated(const std::vector<std::string>& arguments);

// The arguments of a hidden PowerShell that runs the command text:
// -NoProfile -ExecutionPolicy Bypass -Command <command>.
std::vector<std::string> commandArguments(std::string command);

}  // namespace scanlume::manager::powershell
