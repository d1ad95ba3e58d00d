#include "internal/catalogdb/live_file.h"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <vector>

#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/log/log.h"
#include "internal/text/time.h"

namespace scanlume::catalogdb {
namespace {

namespace fs = std::filesystem;

// A damaged catalog can be as large as a good one: the newest copies only.
constexpr std::size_t kDamagedKept = 2;
constexpr std::array<std::string_view, 2> kCompanions = {"-wal", "-shm"};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A catalog of this release's layout that opens: worth more than a live file that is not.
bool opensAsCatalog(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size == 0) return false;
  auto db = openCatalogDB(path, Layout::checkVersion);
  if (!db) return false;
  const bool catalog = !metaValue(*db, "schema_version").empty();
  return db->close() && catalog;
}

Result<void> putBack(const std::string& path, const LiveFileSeams& seams) {
  if (seams.fault) {
    if (auto allowed = seams.fault(SwapStep::restoreLive); !allowed) return allowed;
  }
  if (auto renamed = renameFile(path + ".last-good", path); !renamed) return renamed;
  // One that does not reach the disk is made again by the next open.
  auto synced = seams.syncFolder(folderOf(path));
  log::line("catalog_open restored_last_good path={} sync_error={}", log::q(path),
            log::q(synced ? "" : synced.error().message));
  return {};
}

// The older damaged copies beyond the newest few, `kept` (just made) staying whatever the clock.
void dropOlderCopies(const std::string& path, const std::string& kept, clock::SystemTime now) {
  const fs::path folder = folderOf(path);
  const std::string prefix = fs::path(path).filename().string() + ".corrupt.";
  std::vector<clock::MadeAt> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    copies.push_back(
        {name, text::localFileStampSeconds(std::string_view(name).substr(prefix.size()))});
  }
  for (const std::string& name :
       clock::namesToDrop(std::move(copies), fs::path(kept).filename().string(),
                          clock::unixSeconds(now), kDamagedKept)) {
    for (std::string_view suffix : {std::string_view(), kCompanions[0], kCompanions[1]}) {
      std::error_code ignored;
      fs::remove(folder / (name + std::string(suffix)), ignored);
    }
  }
}

// P with its companions under P.corrupt.<local time>, the companions first: a log left beside
// the put-back file would be read into it.
Result<std::string> keepDamaged(const std::string& path, const LiveFileSeams& seams) {
  const clock::SystemTime now = seams.clock.now();
  const std::string copy = path + ".corrupt." + text::localFileStamp(now);
  for (std::string_view suffix : kCompanions) {
    const std::string companion = path + std::string(suffix);
    if (!exists(companion)) continue;
    if (auto moved = renameFile(companion, copy + std::string(suffix)); !moved) {
      return fail(moved.error());
    }
  }
  if (auto moved = renameFile(path, copy); !moved) return fail(moved.error());
  if (auto synced = seams.syncFolder(folderOf(path)); !synced) return fail(synced.error());
  dropOlderCopies(path, copy, now);
  return copy;
}

}  // namespace

Result<void> putBackMissing(const std::string& path, const LiveFileSeams& seams) {
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return {};
  if (!exists(path + ".last-good")) return {};
  return putBack(path, seams);
}

bool emptyLiveFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

Result<bool> replaceUnusable(const std::string& path, std::string_view why,
                             const LiveFileSeams& seams) {
  if (!opensAsCatalog(path + ".last-good")) return false;
  auto copy = keepDamaged(path, seams);
  if (!copy) return fail(copy.error());
  log::line("catalog_open damaged_live_file path={} kept={} cause={}", log::q(path), log::q(*copy),
            log::q(why));
  if (auto restored = putBack(path, seams); !restored) return fail(restored.error());
  return true;
}

}  // namespace scanlume::catalogdb
