#pragma once

// The installer contract of a 1C integration package, MANAGER_INTEGRATION_CONTRACT.json: what
// the package declares about itself, and the check that its entry script is a non-empty .ps1
// inside the package before the manager runs it elevated.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/binding.h"

namespace scanlume::manager::onec {

inline constexpr std::string_view kContractFileName = "MANAGER_INTEGRATION_CONTRACT.json";

struct TargetConfiguration {
  std::string name;
  std::string version_pattern;
  bool structural_validation_required = false;

  static constexpr auto jsonFields() {
    using T = TargetConfiguration;
    return json::fields(
        json::field("name", &T::name), json::field("version_pattern", &T::version_pattern),
        json::field("structural_validation_required", &T::structural_validation_required));
  }
};

struct InstallerContract {
  std::int64_t schema_version = 0;
  std::string installer_release;
  std::string archive_name;
  // The script, relative to the folder that holds the contract.
  std::string entrypoint;
  std::string required_platform;
  TargetConfiguration target_configuration;

  static constexpr auto jsonFields() {
    using T = InstallerContract;
    return json::fields(json::field("schema_version", &T::schema_version),
                        json::field("installer_release", &T::installer_release),
                        json::field("archive_name", &T::archive_name),
                        json::field("entrypoint", &T::entrypoint),
                        json::field("required_platform", &T::required_platform),
                        json::field("target_configuration", &T::target_configuration));
  }
};

// Reads and decodes the contract file: the read error unchanged, a decoding failure as
// "неверный контракт установщика: <cause>".
Result<InstallerContract> readInstallerContract(const std::filesystem::path& path);

// The entry script's full path once the contract passes its checks, in order: schema 1, a
// release, a target configuration name, an entrypoint that is relative, stays inside the
// package (resolved against the contract's own folder), ends in .ps1 and is a non-empty
// regular file.
Result<std::filesystem::path> validateInstallerContract(const std::filesystem::path& packageFolder,
                                                        const std::filesystem::path& contractPath,
                                                        const InstallerContract& contract);

}  // namespace scanlume::manager::onec
