/*
 * Decides whether the script's report means success and shapes the report for display. The status
 * and exit code are judged first, and a launcher error matters only once both say success.
 */
#include "manager/onec/installer_result.h"

#include <fmt/format.h>

#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::manager::onec {

Result<void> checkInstallerResult(const std::optional<Error>& launcherError,
                                  const InstallerResult& result) {
  // Spaces and letter case in the status are ignored, so " Success " passes, while "success" with
  // exit code 4 is a failure.
  if (text::equalsIgnoreAsciiCase(text::trim(result.status), "success") && result.exit_code == 0) {
    if (!launcherError) return {};
    return fail(launcherError->wrap(
        "установка 1С завершена, но служебное восстановление Windows не выполнено"));
  }
  const std::string_view message = text::trim(result.message);
  // A message of spaces counts as none; exit code 3 at stage backup then gives "установщик
  // завершился с кодом 3 на этапе backup".
  if (!message.empty()) return fail(std::string(message));
  return fail(
      fmt::format("установщик завершился с кодом {} на этапе {}", result.exit_code, result.stage));
}

json::Object installerResultView(const InstallerResult& result, const std::string& installerRelease,
                                 const std::string& packageVersion) {
  // The order of these calls is the order of the keys in the job's result, which the tests
  // compare.
  json::Object view;
  view.append("status", result.status);
  view.append("exit_code", result.exit_code);
  view.append("stage", result.stage);
  view.append("message", result.message);
  view.append("target_version", result.target_version);
  view.append("report_path", result.report_path);
  view.append("logs_directory", result.logs_directory);
  view.append("backup_directory", result.backup_directory);
  view.append("automatic_rollback", result.automatic_rollback);
  view.append("candidate", result.candidate);
  view.append("api_test_required", result.api_test_required);
  view.append("installer_release", installerRelease);
  view.append("package_version", packageVersion);
  return view;
}

}  // namespace scanlume::manager::onec
