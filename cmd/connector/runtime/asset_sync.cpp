/*
 * Brings the folder of cached media in line with a configuration. The wanted URLs are gathered
 * into one map, from the device settings and from the raw playlist; each is matched with what the
 * two index files of the last run say, downloaded where needed, and entered in a fresh index and
 * state. Pruning comes last and goes by the new state, once both index files are written.
 */
#include <map>
#include <set>

#include "cmd/connector/runtime/assets.h"
#include "cmd/connector/runtime/device_settings.h"
#include "cmd/connector/runtime/setting_values.h"
#include "internal/files/files.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

// Resolved URL -> whether it is refetched on every forced sync (pictures are; videos are not).
using AssetSources = std::map<std::string, bool>;

// The key alone decides whether the URL is refetched. A URL collected twice keeps the flag of the
// last call: one held under "idle_video_url" and again as an "image" playlist item is refetched.
void collect(AssetSources& sources, std::string_view serverURL, std::string_view key,
             const json::Value* value) {
  const bool alwaysRefresh = text::toLower(key).find("video") == std::string::npos;
  for (const std::string& entry : stringList(value)) {
    std::string resolved = resolveAssetURL(serverURL, entry);
    if (!resolved.empty()) sources[std::move(resolved)] = alwaysRefresh;
  }
}

AssetSources assetSources(const runtimecfg::RuntimeConfig& config, const clock::Clock& clock) {
  const json::Object* settings =
      config.bundle.payload.settings ? &*config.bundle.payload.settings : nullptr;
  const json::Object device = deviceSettings(settings, clock);
  AssetSources sources;
  for (const char* key : {"logo_url", "background_url", "barcode_image_url", "idle_image_url",
                          "idle_video_urls", "idle_video_url"}) {
    collect(sources, config.server_url, key, device.find(key));
  }
  // Every item of the bundle's playlist is held, whatever its schedule.
  const json::Value* playlist = settings ? settings->find("cc600_ad_playlist") : nullptr;
  if (playlist != nullptr && playlist->isArray()) {
    for (const json::Value& item : playlist->asArray()) {
      if (!item.isObject()) continue;
      // The item's type goes into the key for the "video" test in collect:
      // "cc600_ad_playlist_video" is left alone, "cc600_ad_playlist_image" is refetched.
      collect(sources, config.server_url,
              "cc600_ad_playlist_" + runtimecfg::printedValue(item.find("type")), item.find("url"));
    }
  }
  return sources;
}

void pruneAssetDir(const std::filesystem::path& folder, const AssetState& state) {
  std::set<std::string> kept;
  for (const auto& [url, record] : state.assets) kept.insert(record.filename);
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(error) || name.starts_with(".asset-") || name.ends_with(".new") ||
        kept.contains(name)) {
      continue;
    }
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

void syncAssets(bool force, const runtimecfg::RuntimeConfig& config,
                const std::filesystem::path& dataDir, const clock::Clock& clock,
                const DownloadOptions& options) {
  const AssetSources sources = assetSources(config, clock);
  // Without a server the old cache and its index files stay as they are.
  if (config.server_url.empty()) return;
  const AssetPaths paths(dataDir);
  (void)files::ensureDir(paths.folder, 0755);
  const AssetIndex oldIndex = loadAssetsIndex(paths);
  const AssetState oldState = loadAssetsState(paths);

  httpclient::Client client({.timeout = options.timeout});
  AssetIndex index;
  AssetState state;
  for (const auto& [url, alwaysRefresh] : sources) {
    AssetRecord record;
    if (auto found = oldState.assets.find(url); found != oldState.assets.end()) {
      record = found->second;
    }
    // The plain index still names the file when the state is lost, so a held file need not be
    // downloaded again.
    if (record.filename.empty()) {
      if (auto found = oldIndex.find(url); found != oldIndex.end()) record.filename = found->second;
    }
    const bool usable = assetFileUsable(paths.folder, record.filename);
    if (!usable || (force && alwaysRefresh)) {
      if (auto fetched = downloadAsset(client, url, paths.folder, record, !usable, options)) {
        record = std::move(*fetched);
      }
    }
    // Looked at again after the download: a failed fetch leaves the old record, which counts only
    // while its file is there.
    if (!assetFileUsable(paths.folder, record.filename)) continue;
    index[url] = record.filename;
    state.assets[url] = std::move(record);
  }

  json::Value indexValue = json::encode(index);
  // A failed write ends the sync before pruning, so no file is removed on the strength of an index
  // that was not stored.
  if (!writeJSONAtomic(paths.index, indexValue, 0644)) return;
  if (!writeJSONAtomic(paths.state, json::encode(state), 0644)) return;
  pruneAssetDir(paths.folder, state);
}

}  // namespace scanlume::runtime
