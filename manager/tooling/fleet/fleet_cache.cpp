/*
 * Stores one fleet object as a JSON file and reads it back as device records. Writing and removal
 * share a mutex because both touch the file and its ".new" neighbour; load takes no lock and
 * relies on the rename.
 */
#include "internal/sync/mutex.h"
#include "manager/tooling/fleet/fleet_cache.h"

#include "internal/files/files.h"
#include "internal/json/json.h"

namespace scanlume::manager {

namespace fs = std::filesystem;

// path_ is built from the member dataDir_, not the moved-from parameter, so dataDir_ must stay
// declared first.
FleetCache::FleetCache(fs::path dataDir)
    : dataDir_(std::move(dataDir)), path_(dataDir_ / "manager-fleet-cache.json") {}

Result<void> FleetCache::save(const json::Value& fleet) {
  if (!fleet.isObject()) return fail("empty fleet state", ErrorKind::invalidInput);
  if (auto made = files::ensureDir(dataDir_, 0755); !made) return made;
  const std::string content = json::write(fleet, {.indent = true});
  sync::Lock lock(mutex_);
  return files::writeFileThroughNew(path_, content, 0600);
}

std::optional<json::Value> FleetCache::load() const {
  auto content = files::readFile(path_);
  if (!content) return std::nullopt;
  auto decoded = json::parse(*content);
  // Damaged or non-object content counts as no cache, so callers have one case to handle.
  if (!decoded || !decoded->isObject()) return std::nullopt;
  return std::move(*decoded);
}

void FleetCache::clear() {
  sync::Lock lock(mutex_);
  std::error_code ignored;
  fs::remove(path_, ignored);
  fs::remove(fs::path(path_.string() + ".new"), ignored);
}

std::vector<DeviceRecord> FleetCache::cachedDevices() const {
  const std::optional<json::Value> cached = load();
  if (!cached) return {};
  std::vector<DeviceRecord> records = deviceRecords(*cached);
  holdCachedMk500Online(records);
  return records;
}

}  // namespace scanlume::manager
