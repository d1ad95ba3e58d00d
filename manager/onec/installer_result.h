#pragma once

// result.json, which the package's script writes where it is told, and what the install job
// makes of it.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "internal/json/value.h"

namespace scanlume::manager::onec {

struct InstallerResult {
  std::int64_t schema_version = 0;
  std::string installer_release;
  std::string status;
  std::int64_t exit_code = 0;
  std::string stage;
  std::string message;
  std::string target_version;
  std::string connection_type;
  std::string report_path;
  std::string logs_directory;
  std::string backup_directory;
  json::Value automatic_rollback;
  bool candidate = false;
  bool api_test_required = false;
  std::string completed_at;

  static constexpr auto jsonFields() {
    using T = InstallerResult;
    return json::fields(json::field("schema_version", &T::schema_version),
                        json::field("installer_release", &T::installer_release),
                        json::field("status", &T::status), json::field("exit_code", &T::exit_code),
                        json::field("stage", &T::stage), json::field("message", &T::message),
                        json::field("target_version", &T::target_version),
                        json::field("connection_type", &T::connection_type),
                        json::field("report_path", &T::report_path),
                        json::field("logs_directory", &T::logs_directory),
                        json::field("backup_directory", &T::backup_directory),
                        json::field("automatic_rollback", &T::automatic_rollback),
                        json::field("candidate", &T::candidate),
                        json::field("api_test_required", &T::api_test_required),
                        json::field("completed_at", &T::completed_at));
  }
};

// The outcome: success only when the script says "success" with exit code 0 and the launcher
// ended well; else the script's message, or its exit code and stage. A successful install whose
// launcher failed (Apache not restored) fails with the restore text around the launcher error.
Result<void> checkInstallerResult(const std::optional<Error>& launcherError,
                                  const InstallerResult& result);

// The job's Result once result.json is read: the script's values with the contract's release
// and the catalog entry's version.
json::Object installerResultView(const InstallerResult& result, const std::string& installerRelease,
                                 const std::string& packageVersion);

}  // namespace scanlume::manager::onec
