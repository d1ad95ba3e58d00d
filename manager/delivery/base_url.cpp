/*
 * Chooses the delivery address from the configuration file and falls back to the built-in default
 * when the file, the field or its scheme does not serve.
 */
#include "manager/delivery/base_url.h"

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/url/base.h"

namespace scanlume::manager {

namespace {

// The configured address as written, empty when there is none to take.
std::string configuredAddress(const DataFolder& folder) {
  auto content = files::readFile(folder.config());
  if (!content) return {};
  auto config = json::parse(*content);
  if (!config || !config->isObject()) return {};
  const json::Value* address = config->find("corvel_delivery_url");
  if (!address || address->isNull()) return {};
  return url::withoutTrailingSlashes(json::defaultText(*address));
}

}  // namespace

std::string deliveryBaseURL(const DataFolder& folder) {
  std::string address = configuredAddress(folder);
  if (address.starts_with("https://") || address.starts_with("http://")) return address;
  return url::withoutTrailingSlashes(runtimecfg::defaultZizozuDoderovoURL.value());
}

}  // namespace scanlume::manager
