/*
 * Reads the stored delivery binding in steps, text to JSON to record, and gives up with an empty
 * result at the first step that fails.
 */
#include "cmd/manager-core/shared/delivery_binding.h"

#include "internal/files/files.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

ActiveBinding activeDeliveryExtensions(const std::filesystem::path& dataDir) {
  auto raw = files::readFile(dataDir / "corvel-delivery-binding.json");
  if (!raw) return {};
  auto parsed = json::parse(*raw);
  if (!parsed) return {};
  auto binding = json::decode<ExtensionBinding>(*parsed);
  if (!binding) return {};
  const bool active = !text::trim(binding->installation_token).empty() &&
                      !text::trim(binding->extensions_url).empty() &&
                      !text::trim(binding->configuration_type).empty();
  // The record is handed over even when inactive, so callers must test the outer flag first.
  return {active, std::move(*binding)};
}

}  // namespace scanlume::managercore
