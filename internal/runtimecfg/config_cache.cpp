#include "internal/runtimecfg/config_cache.h"
#include "internal/sync/mutex.h"

namespace scanlume::runtimecfg {

ConfigCache::ConfigCache(std::filesystem::path configPath, Loader load, files::Watcher* changes)
    : path_(std::move(configPath)), load_(std::move(load)), watch_(path_, changes) {}

Result<SharedConfig> ConfigCache::load(files::Since since) {
  // Taken before the look: a change after it moves the generation again.
  const std::optional<std::uint64_t> generation =
      path_.empty() ? std::nullopt : watch_.generation(since);
  if (generation) {
    sync::Lock lock(mu_);
    if (cached_ && confirmed_ == generation) return cached_;
  }
  // Taken before the read: a change in between shows as a new identity next time.
  auto looked = files::fileIdentity(path_);
  const std::optional<files::FileIdentity> identity = looked ? *looked : std::nullopt;
  if (identity) {
    sync::Lock lock(mu_);
    if (cached_ && identity_ == identity) {
      confirmed_ = generation;
      return cached_;
    }
  }
  auto loaded = load_();
  if (!loaded) return fail(loaded.error());
  auto shared = std::make_shared<const RuntimeConfig>(std::move(*loaded));
  sync::Lock lock(mu_);
  identity_ = identity;
  cached_ = identity ? shared : nullptr;
  confirmed_ = identity ? generation : std::nullopt;
  return shared;
}

}  // namespace scanlume::runtimecfg
