#pragma once

// The media cache of the data folder: the files that terminals load from the connector rather
// than from the internet (logo, background, barcode picture, idle images and videos), and the
// two index files that say which URL is held in which file.
//
//   assets/             the cached files (and ".asset-*.new" while a download runs)
//   assets.json         resolved URL -> file name
//   assets-state.json   {"version": 1, "assets": {resolved URL -> AssetRecord}}

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

struct AssetRecord {
  std::string filename;
  std::string sha256;
  std::string etag;
  std::string last_modified;
  std::int64_t content_length = 0;

  static constexpr auto jsonFields() {
    using R = AssetRecord;
    return json::fields(json::field("filename", &R::filename), json::field("sha256", &R::sha256),
                        json::field("etag", &R::etag, json::kOmitEmpty),
                        json::field("last_modified", &R::last_modified, json::kOmitEmpty),
                        json::field("content_length", &R::content_length, json::kOmitEmpty));
  }
};

struct AssetState {
  int version = 1;
  std::map<std::string, AssetRecord> assets;

  static constexpr auto jsonFields() {
    return json::fields(json::field("version", &AssetState::version),
                        json::field("assets", &AssetState::assets));
  }
};

using AssetIndex = std::map<std::string, std::string>;

// Where the cache lives inside a data folder.
struct AssetPaths {
  std::filesystem::path folder;
  std::filesystem::path index;
  std::filesystem::path state;
  explicit AssetPaths(const std::filesystem::path& dataDir)
      : folder(dataDir / "assets"),
        index(dataDir / "assets.json"),
        state(dataDir / "assets-state.json") {}
};

// A missing or unreadable file gives an empty index or state.
AssetIndex loadAssetsIndex(const AssetPaths& paths);
AssetState loadAssetsState(const AssetPaths& paths);

// The value as indented JSON, replacing the file in one step with the given mode.
Result<void> writeJSONAtomic(const std::filesystem::path& path, const json::Value& value,
                             mode_t mode);

// True when the name's last element is a real name and the file of that name in the folder is
// a regular file (no link) holding at least one byte.
bool assetFileUsable(const std::filesystem::path& folder, std::string_view name);

// The trimmed text, with the server URL (trailing "/" removed) put before a text that begins
// with "/"; "" unless the result is an http:// or https:// URL.
std::string resolveAssetURL(std::string_view serverURL, std::string_view text);

// The cache file name of a URL: its decoded last path element with every character other than
// ASCII letters, digits, ".", "_" and "-" replaced by "_", names over 180 characters cut with
// the content digest; "" when the URL has no usable name.
std::string assetFileName(std::string_view url, std::string_view sha256Hex);

// The extension of a nameless URL's file: from the URL, else from the reply's content type.
std::string assetExtension(std::string_view url, std::string_view contentType);

struct DownloadOptions {
  std::uint64_t maxBytes = 536870912;  // 512 MiB
  std::chrono::milliseconds timeout = std::chrono::seconds(90);
};

// Fetches one URL into the folder (conditional on the previous record's ETag and
// Last-Modified when `conditional`); gives the new record, or the previous one on 304.
Result<AssetRecord> downloadAsset(httpclient::Client& client, const std::string& url,
                                  const std::filesystem::path& folder, const AssetRecord& previous,
                                  bool conditional, const DownloadOptions& options = {});

// Brings the cache in line with the configuration's settings; failures are silent.
void syncAssets(bool force, const runtimecfg::RuntimeConfig& config,
                const std::filesystem::path& dataDir, const clock::Clock& clock,
                const DownloadOptions& options = {});

}  // namespace scanlume::runtime
