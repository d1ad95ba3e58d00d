#pragma once

// Running a package's installer script elevated (scripts.h has the texts): the hidden launcher
// is started through the PowerShell program setting and waited for without a time limit, while
// the user answers the elevation prompt and the script runs in its own console.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/onec/request.h"

namespace scanlume::manager::onec {

struct ElevatedInstall {
  std::filesystem::path entryScript;
  std::filesystem::path passwordFile;
  std::filesystem::path resultPath;
  std::filesystem::path stdoutLog;
  std::filesystem::path stderrLog;
  // The outer script's file, written only when the launcher's command line could not hold the
  // script encoded (very long connection values or user names).
  std::filesystem::path outerScriptFile;
};

struct ElevatedRunner {
  // The PowerShell program (powerShellProgram).
  std::filesystem::path powershell;
  clock::Clock& clock;
  // Ends the launcher (and what it started) early: the manager is ending.
  std::stop_token stop{};
};

// Runs the launcher to its end: no error when it exits with 0, else "установка не завершена: "
// with the logs' tails, or the launcher's own output and failure, or its failure alone. The
// request's password is not used.
Result<void> runElevatedInstall(const ElevatedRunner& runner, const ElevatedInstall& install,
                                const OneCInstallRequest& request);

// The launcher's arguments for this install; writes the outer script file when it has to.
Result<std::vector<std::string>> launcherArguments(const ElevatedRunner& runner,
                                                   const ElevatedInstall& install,
                                                   const OneCInstallRequest& request);

// For each readable, non-empty file in order: its text without NUL bytes, trimmed, cut to
// "…" and its last 6000 bytes when longer; joined by " | ".
std::string readLogTails(const std::vector<std::filesystem::path>& paths);

}  // namespace scanlume::manager::onec
