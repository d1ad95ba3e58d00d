/*
 * Reads the delivery binding in stages (read, parse, decode, tidy); a failure at any stage gives
 * the empty binding, not an error.
 */
#include "internal/runtimecfg/delivery_binding.h"

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {

DeliveryBinding loadDeliveryBinding(const std::filesystem::path& dataDir) {
  auto raw = files::readFile(dataDir / kDeliveryBindingFile);
  if (!raw) return {};
  auto value = json::parse(*raw);
  if (!value || !value->isObject()) return {};
  auto binding = json::decode<DeliveryBinding>(*value);
  if (!binding) return {};
  // The view points into server_url, so only the view is shortened before a new string is
  // assigned. An address of "/" alone ends up empty, which makes complete() false.
  std::string_view url = text::trim(binding->server_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  binding->server_url = std::string(url);
  binding->installation_id = std::string(text::trim(binding->installation_id));
  binding->installation_token = std::string(text::trim(binding->installation_token));
  return *binding;
}

}  // namespace scanlume::runtimecfg
