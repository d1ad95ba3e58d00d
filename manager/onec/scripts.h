#pragma once

// The three PowerShell texts that run a package's installer script elevated:
//   the inner command calls the script with its parameters and ends with its exit code;
//   the outer script runs elevated in a visible console: it stops Apache services and closes
//     the base's 1C sessions when asked, runs the inner command as a hidden child, writes the
//     child's output to the two logs, starts the stopped services again and ends with one code;
//   the launcher, run hidden, starts the outer script through the elevation prompt and hands
//     its exit code back.
// Every value enters a script as a quoted literal, never through the environment, and the 1C
// password is in none of them: the package's script gets the password file's path.

#include <filesystem>
#include <string>
#include <vector>

#include "manager/onec/request.h"

namespace scanlume::manager::onec {

// The inner command (the request's password is not used).
std::string buildInstallerCommand(const std::filesystem::path& entryScript,
                                  const std::filesystem::path& passwordFile,
                                  const std::filesystem::path& resultPath,
                                  const OneCInstallRequest& request);

// The outer script's fragment that closes the base's local 1C client sessions, or only says
// that closing is off.
std::string buildSessionCloseScript(const OneCInstallRequest& request);

// The outer script around the encoded inner command.
std::string buildElevatedInstallScript(const std::string& encodedInnerCommand,
                                       const std::filesystem::path& stdoutLog,
                                       const std::filesystem::path& stderrLog,
                                       const OneCInstallRequest& request);

// The launcher's -Command text that starts PowerShell elevated with these arguments (each a
// quoted literal) and exits with its exit code.
std::string buildLauncherCommand(const std::vector<std::string>& elevatedArguments);

// The length of the command line Windows builds from a program and its arguments, in UTF-16
// units, quoting included; it must stay below kMaxCommandLine.
std::size_t windowsCommandLineLength(const std::string& program,
                                     const std::vector<std::string>& arguments);
inline constexpr std::size_t kMaxCommandLine = 32767;

}  // namespace scanlume::manager::onec
