#pragma once

// manager-fleet-cache.json in the data folder: the last fleet object the central service
// returned, as it came less its credentials (the routes strip them before they save it), so
// that the fleet view survives an unreachable central service. One
// object per process serialises every write and removal of the file.

#include <filesystem>
#include <optional>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "manager/tooling/fleet/records.h"

namespace scanlume::manager {

class FleetCache {
 public:
  explicit FleetCache(std::filesystem::path dataDir);

  // The data folder joined with "manager-fleet-cache.json".
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Written through "<path>.new" (mode 0600), indented by two blanks, and renamed over the last
  // one, so a reader never finds the cache missing or half written. A value that is no object
  // fails with "empty fleet state".
  Result<void> save(const json::Value& fleet);
  // The cached object; none when there is no file or it does not decode as one.
  [[nodiscard]] std::optional<json::Value> load() const;
  // Removes the cache and its ".new" file; failures are ignored.
  void clear();
  // The cached records, the MK500 terminals online when the cache was written held online.
  [[nodiscard]] std::vector<DeviceRecord> cachedDevices() const;

 private:
  std::filesystem::path dataDir_;
  std::filesystem::path path_;
  sync::Mutex mutex_;
};

}  // namespace scanlume::manager
