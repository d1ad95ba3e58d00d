/*
 * Reads the installation's identity from the manager core and gives the core a first source
 * provider when it has none configured. Calls to the core go through RestartWait, and failures
 * return as errors.
 */
#include "manager/delivery/core_setup.h"

#include "internal/json/json.h"
#include "internal/json/present_text.h"
#include "internal/platform/host_name.h"
#include "internal/text/text.h"

namespace scanlume::manager {

Result<InstallationIdentity> installationIdentity(CoreClient& core, const RestartWait& restarts) {
  auto config = restarts.core(core, "GET", "/api/config");
  if (!config) {
    return fail(
        "не удалось получить идентификатор установки Corvel Manager: " + config.error().message,
        ErrorKind::unavailable);
  }
  InstallationIdentity identity{
      .installationId = json::presentText(config->find("installation_id")),
      .machineId = json::presentText(config->find("machine_id")),
      .hostname = std::string(text::trim(platform::computerName()))};
  // Either identifier stands in for the other: with just a machine id "m-1", both become "m-1".
  // After these two lines they are both filled or both empty, so testing one is enough.
  if (identity.installationId.empty()) identity.installationId = identity.machineId;
  if (identity.machineId.empty()) identity.machineId = identity.installationId;
  if (identity.installationId.empty()) {
    return fail("локальный Manager Core не сформировал installation_id", ErrorKind::unavailable);
  }
  return identity;
}

// Blank or "custom" gives "custom", and a name matching no prefix gives "onec". Case and outer
// spaces do not matter: " Saby Retail" gives "saby".
std::string providerForConfiguration(std::string_view configuration) {
  const std::string lower = text::toLower(text::trim(configuration));
  if (lower.starts_with("shtrihm")) return "onec";
  if (lower.starts_with("saby") || lower.starts_with("sbis")) return "saby";
  if (lower.starts_with("atol")) return "atol";
  if (lower.empty() || lower == "custom") return "custom";
  return "onec";
}

Result<void> seedSourceProvider(CoreClient& core, const RestartWait& restarts,
                                std::string_view configuration, std::string_view title) {
  const std::string lower = text::toLower(text::trim(configuration));
  if (lower.empty()) return {};
  auto current = restarts.core(core, "GET", "/api/source/provider");
  if (!current) return std::unexpected(current.error());
  const json::Value* source = current->find("source");
  // A configuration already present in the core is kept, so calling this again does not overwrite
  // it.
  if (source != nullptr && !json::presentText(source->find("configuration")).empty()) return {};
  const std::string_view label = text::trim(title);
  const json::Value body =
      json::Value::object({{"provider", providerForConfiguration(lower)},
                           {"adapter", "store_gateway"},
                           {"configuration", lower},
                           {"label", label.empty() ? lower : std::string(label)}});
  auto seeded = restarts.core(core, "POST", "/api/source/provider", &body);
  if (!seeded) return std::unexpected(seeded.error());
  return {};
}

}  // namespace scanlume::manager
