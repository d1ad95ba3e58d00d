/*
 * Runs a package's script with administrator rights through nested PowerShell commands and turns a
 * failed launch into a readable error. The installer command is encoded and placed inside an outer
 * script, and the launcher starts a PowerShell that runs this outer script. runElevatedInstall()
 * builds the arguments first, blocks until the launcher ends, and looks at the two log files only
 * after a failure.
 */
#include "manager/onec/elevated.h"

#include <algorithm>
#include <chrono>

#include "internal/files/files.h"
#include "internal/platform/program_run.h"
#include "internal/text/text.h"
#include "manager/onec/scripts.h"
#include "manager/powershell/powershell.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailBytes = 6000;
// The launcher waits for the user and the package's script, however long they take.
constexpr auto kNoTimeLimit = std::chrono::hours(24 * 365);
constexpr std::string_view kUnfinished = "установка не завершена: ";
// What Windows PowerShell reads a script file as when it starts with a byte-order mark.
constexpr std::string_view kUTF8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<std::vector<std::string>> launcherArguments(const ElevatedRunner& runner,
                                                   const ElevatedInstall& install,
                                                   const OneCInstallRequest& request) {
  const std::string inner = powershell::encodedCommand(buildInstallerCommand(
      install.entryScript, install.passwordFile, install.resultPath, request));
  // The inner command goes in already encoded, so quotes in paths and connection values need no
  // second escaping inside the outer script.
  const std::string outer =
      buildElevatedInstallScript(inner, install.stdoutLog, install.stderrLog, request);
  std::vector<std::string> arguments = powershell::commandArguments(
      buildLauncherCommand({"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                            powershell::encodedCommand(outer)}));
  // The whole line is measured, program path included, because each encoding makes the text
  // longer.
  if (windowsCommandLineLength(runner.powershell.string(), arguments) < kMaxCommandLine) {
    return arguments;
  }
  // Too long to pass encoded: the elevated PowerShell reads the script from the job's own
  // folder, which only this user can write.
  if (auto written = files::writeFileAtomic(install.outerScriptFile,
                                            std::string(kUTF8ByteOrderMark) + outer, 0600);
      !written) {
    return std::unexpected(written.error());
  }
  // With -File the line carries just a path, so its length no longer depends on the request's
  // values.
  return powershell::commandArguments(buildLauncherCommand(
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", install.outerScriptFile.string()}));
}

Result<void> runElevatedInstall(const ElevatedRunner& runner, const ElevatedInstall& install,
                                const OneCInstallRequest& request) {
  auto arguments = launcherArguments(runner, install, request);
  if (!arguments) return fail(arguments.error().wrap(std::string(text::trim(kUnfinished))));
  const platform::ProgramRun run =
      platform::runProgram(runner.powershell, *arguments, runner.clock, kNoTimeLimit, runner.stop);
  if (!run.failure) return {};
  // The error log comes first: "boom" there and "partial" in the output log give "boom | partial".
  const std::string tails = readLogTails({install.stderrLog, install.stdoutLog});
  if (!tails.empty()) return fail(std::string(kUnfinished) + tails);
  const std::string_view output = text::trim(run.output);
  // Neither log had text, so the launcher's own output is the best detail left, with the failure
  // in brackets.
  if (!output.empty()) {
    return fail(std::string(kUnfinished) + std::string(output) + " (" + *run.failure + ")");
  }
  return fail(std::string(kUnfinished) + *run.failure);
}

std::string readLogTails(const std::vector<fs::path>& paths) {
  std::string joined;
  for (const fs::path& path : paths) {
    auto content = files::readFile(path);
    if (!content || content->empty()) continue;
    // Done before trimming, so that a file of nothing but NUL bytes counts as empty.
    std::erase(*content, '\0');
    std::string_view kept = text::trim(*content);
    if (kept.empty()) continue;
    std::string tail(kept);
    // The limit applies to the trimmed text: 6001 bytes lose the first one and gain the ellipsis.
    if (kept.size() > kTailBytes) tail = "…" + std::string(kept.substr(kept.size() - kTailBytes));
    if (!joined.empty()) joined += " | ";
    joined += tail;
  }
  return joined;
}

}  // namespace scanlume::manager::onec
