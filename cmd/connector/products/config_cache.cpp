#include "cmd/connector/products/config_cache.h"

namespace scanlume::products {

ConfigCache::ConfigCache(std::filesystem::path configPath, Loader load)
    : path_(std::move(configPath)), load_(std::move(load)) {}

Result<SharedConfig> ConfigCache::load() {
  // Taken before the read: a change in between shows as a new identity next time.
  auto looked = files::fileIdentity(path_);
  const std::optional<files::FileIdentity> identity = looked ? *looked : std::nullopt;
  if (identity) {
    std::lock_guard lock(mu_);
    if (cached_ && identity_ == identity) return cached_;
  }
  auto loaded = load_();
  if (!loaded) return fail(loaded.error());
  auto shared = std::make_shared<const runtimecfg::RuntimeConfig>(std::move(*loaded));
  std::lock_guard lock(mu_);
  identity_ = identity;
  cached_ = identity ? shared : nullptr;
  return shared;
}

}  // namespace scanlume::products
