#pragma once

// The reply of "/api/public-settings", which every terminal asks for every few seconds: the
// device settings of the moment with every cached media URL pointed at this connector. The
// reply depends only on config.json, the media cache (its two index files and its folder) and
// the current second, so it is built once for each combination and then served as it is:
// config.json and the cache are looked at through their folders' change notifications, and a
// change of any of them, or the next second on the clock, is seen by the next request.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/runtime/asset_routes.h"
#include "internal/files/file_watch.h"
#include "internal/runtimecfg/config_cache.h"
#include "internal/sync/mutex.h"

namespace scanlume::runtime {

// Resolved media URL -> the local URL of its cached file ("/api/assets/<name>?v=<first 12 hex
// digits of its digest>"), for the entries of the cache's index whose file is usable.
using AssetLinks = std::map<std::string, std::string, std::less<>>;

AssetLinks loadAssetLinks(const std::filesystem::path& dataDir);

// Points every URL of the settings that is cached at its local URL, and keeps only cached
// legacy idle videos.
void rewriteAssetURLs(json::Object& settings, std::string_view serverURL, const AssetLinks& links);

class PublicSettings {
 public:
  // Without a loader of the context's own, config.json of the context's store is read.
  explicit PublicSettings(const AssetRouteContext& context);

  // The reply's JSON body with its line feed, or why the configuration could not be loaded.
  Result<std::shared_ptr<const std::string>> reply();

 private:
  using Generations = std::array<std::optional<std::uint64_t>, 3>;

  // Holds every change of the asset files made before `since`.
  std::shared_ptr<const AssetLinks> assetLinks(files::Since since);

  const std::filesystem::path dataDir_;
  clock::Clock& clock_;
  // One set of change notifications for config.json and the asset files, so that a reply looks
  // at them once; made before the watches, which it outlives.
  files::Watcher changes_;
  runtimecfg::ConfigCache config_;
  files::FileWatch indexWatch_;
  files::FileWatch stateWatch_;
  files::FileWatch folderWatch_;

  sync::Mutex mu_;
  // The links and the watches' generations when they were read; none kept without watches.
  std::shared_ptr<const AssetLinks> links_ GUARDED_BY(mu_);
  Generations linksGenerations_ GUARDED_BY(mu_);
  // The reply and what it was built from: the configuration and links by identity (a change
  // gives new ones), and the second of the clock.
  std::shared_ptr<const std::string> reply_ GUARDED_BY(mu_);
  runtimecfg::SharedConfig replyConfig_ GUARDED_BY(mu_);
  std::shared_ptr<const AssetLinks> replyLinks_ GUARDED_BY(mu_);
  std::int64_t replySecond_ GUARDED_BY(mu_) = 0;
};

}  // namespace scanlume::runtime
