#pragma once

// The package cache: one file per component in the data folder's "packages" folder, under a
// name fixed by its key, with a side file ("<name>.version.txt") holding the version of the
// last verified download: the only record of a cached file's version. Also the built-in
// offline catalog, listed from what the cache holds when no catalog server answers.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/components/component.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

// The offline catalog's version texts: the catalog's follows the manager's own version.
std::string offlineCatalogVersion();
inline constexpr std::string_view kOfflineServerVersion = "offline";

class PackageCache {
 public:
  explicit PackageCache(const DataFolder& folder) : folder_(folder.packages()) {}

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // The component's file; the folder itself for a key without a fixed file name.
  [[nodiscard]] std::filesystem::path componentPath(std::string_view key) const;
  // Whether the key has a file of its own in the cache.
  [[nodiscard]] bool hasFixedPath(std::string_view key) const;

  // The side file's content, trimmed, when it reads and is not empty; else `fallback` trimmed.
  [[nodiscard]] std::string componentLocalVersion(std::string_view key,
                                                  std::string_view fallback) const;
  // Records the version of a verified download; an empty version writes nothing.
  Result<void> saveComponentVersion(std::string_view key, std::string_view version) const;

  // Makes the folder (0755) and proves that a new file can be written in it; the error is the
  // Russian sentence the page shows.
  Result<void> checkPackagesWritable(clock::Clock& clock) const;

  // The ten components in their fixed order, each available (with the cached file's digest
  // and size) when its file hashes.
  [[nodiscard]] ComponentCatalog offlineCatalog() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace scanlume::manager
