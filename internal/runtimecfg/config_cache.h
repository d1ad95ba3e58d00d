#pragma once

// config.json for readers that look at it on every request: read again only when the
// file's identity (device, inode, size, modification time in nanoseconds) changed since the
// last read. Every write of the file replaces it with a new one, so an edit is seen by the
// next read. A file that is missing or cannot be looked at is left to the loader every time
// (its recovery rules decide). The file is looked at only when its folder's change
// notifications say it may have changed (files::FileWatch, through `changes` when the program
// shares one files::Watcher), or every time without them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "internal/errors/error.h"
#include "internal/files/file_watch.h"
#include "internal/files/files.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::runtimecfg {

using SharedConfig = std::shared_ptr<const RuntimeConfig>;

class ConfigCache {
 public:
  using Loader = std::function<Result<RuntimeConfig>()>;

  ConfigCache(std::filesystem::path configPath, Loader load, files::Watcher* changes = nullptr);

  // Holds every change of the file made before `since`.
  Result<SharedConfig> load(files::Since since = files::now());

 private:
  const std::filesystem::path path_;
  const Loader load_;
  sync::Mutex mu_;
  std::optional<files::FileIdentity> identity_ GUARDED_BY(mu_);  // of the file the cached configuration came from
  SharedConfig cached_ GUARDED_BY(mu_);
  files::FileWatch watch_;
  // The watch's generation when the file was last found to be the cached one.
  std::optional<std::uint64_t> confirmed_ GUARDED_BY(mu_);
};

}  // namespace scanlume::runtimecfg
