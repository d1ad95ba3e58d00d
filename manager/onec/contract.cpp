/*
 * Decodes a package's installer contract and decides whether its entry script may be used. The two
 * steps are separate calls: readInstallerContract gives the decoded values, and
 * validateInstallerContract checks them and then the script on disk, stopping at the first
 * failure. Refused values are reported as invalidInput, a missing or unsuitable script file as
 * notFound.
 */
#include "manager/onec/contract.h"

#include <fmt/format.h>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/onec/windows_path.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

Result<InstallerContract> readInstallerContract(const fs::path& path) {
  auto content = files::readFile(path);
  if (!content) return std::unexpected(content.error());
  auto value = json::parse(*content);
  if (!value) return fail(value.error().wrap("неверный контракт установщика"));
  auto decoded = json::decode<InstallerContract>(*value);
  if (!decoded) return fail(decoded.error().wrap("неверный контракт установщика"));
  return decoded;
}

Result<fs::path> validateInstallerContract(const fs::path& packageFolder,
                                           const fs::path& contractPath,
                                           const InstallerContract& contract) {
  const auto refuse = [](std::string text) {
    return fail(std::move(text), ErrorKind::invalidInput);
  };
  if (contract.schema_version != 1) {
    return refuse(fmt::format("неподдерживаемая версия контракта: {}", contract.schema_version));
  }
  if (text::trim(contract.installer_release).empty()) {
    return refuse("в контракте отсутствует installer_release");
  }
  if (text::trim(contract.target_configuration.name).empty()) {
    return refuse("в контракте отсутствует target_configuration.name");
  }
  // A view into the contract's own string, so contract must outlive it. The later checks use the
  // cleaned form.
  const std::string_view entrypoint = text::trim(contract.entrypoint);
  const std::string cleaned = cleanWindowsPath(entrypoint);
  if (entrypoint.empty() || isRootedOrDrive(cleaned)) {
    return refuse("в контракте указан небезопасный entrypoint");
  }
  constexpr std::string_view kOutside = "entrypoint выходит за пределы установочного пакета";
  // This limit is the contract's own folder, while isWithinDir below tests the package folder; a
  // path must pass both.
  if (cleaned == "." || climbsOut(cleaned)) return refuse(std::string(kOutside));
  const fs::path script = joinedBelow(contractPath.parent_path(), cleaned);
  if (!isWithinDir(packageFolder, script)) return refuse(std::string(kOutside));
  if (!text::endsWithIgnoreAsciiCase(cleaned, ".ps1")) {
    return refuse("entrypoint должен быть PowerShell-сценарием .ps1");
  }
  std::error_code error;
  // symlink_status does not follow links, so a link is refused even when it leads to a regular
  // file.
  const fs::file_status status = fs::symlink_status(script, error);
  // On failure file_size returns the largest value, not 0, so error has to be tested again after
  // it.
  if (error || status.type() != fs::file_type::regular || fs::file_size(script, error) == 0 ||
      error) {
    return fail("entrypoint установщика не найден", ErrorKind::notFound);
  }
  return script;
}

}  // namespace scanlume::manager::onec
