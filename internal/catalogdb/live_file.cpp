#include "internal/catalogdb/live_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/clock/copy_names.h"
#include "internal/files/files.h"
#include "internal/log/log.h"

namespace scanlume::catalogdb {
namespace {

namespace fs = std::filesystem;

// A damaged catalog can be as large as a good one: the newest copies only.
constexpr std::size_t kDamagedKept = 2;
constexpr std::array<std::string_view, 2> kCompanions = {"-wal", "-shm"};
// The file and its companions, the companions first: a log must never be left beside a file
// that is not its own.
constexpr std::array<std::string_view, 3> kWithCompanions = {"-wal", "-shm", ""};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The size of the regular file at `path`, links followed; nothing for anything else or nothing
// there.
std::optional<std::uintmax_t> regularFileSize(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::string copyPrefix(const std::string& path) {
  return fs::path(path).filename().string() + ".corrupt.";
}

// The damaged copies in P's folder, by the name of their main file (a log set aside alone has
// only its "-wal" or "-shm").
std::vector<std::string> damagedCopies(const std::string& path) {
  const std::string prefix = copyPrefix(path);
  std::vector<std::string> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folderOf(path), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    for (std::string_view suffix : kCompanions) {
      if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    if (std::ranges::find(copies, name) == copies.end()) copies.push_back(std::move(name));
  }
  return copies;
}

void removeCopy(const fs::path& folder, const std::string& name) {
  for (std::string_view suffix : kWithCompanions) {
    std::error_code ignored;
    fs::remove(folder / (name + std::string(suffix)), ignored);
  }
}

// Room the next full snapshot needs beside the live file: as much again as the live file.
bool roomForNextFull(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t live = fs::file_size(path, ec);
  if (ec) return true;
  const fs::space_info space = fs::space(folderOf(path), ec);
  return ec || space.available >= live;
}

// The older damaged copies beyond the newest few, `kept` (just made) staying whatever the
// clock; then, oldest first, those that leave the disk no room for the next full snapshot, the
// one just made last: a catalog the source can send again is worth less than a full that can
// land.
void dropOlderCopies(const std::string& path, const std::string& kept, clock::SystemTime now) {
  const fs::path folder = folderOf(path);
  const std::string prefix = copyPrefix(path);
  const std::string keptName = fs::path(kept).filename().string();
  for (const std::string& name :
       clock::copiesToDrop(damagedCopies(path), prefix, keptName, now, kDamagedKept)) {
    removeCopy(folder, name);
  }
  std::vector<std::string> oldestFirst =
      clock::copiesToDrop(damagedCopies(path), prefix, keptName, now, 0);
  oldestFirst.push_back(keptName);
  for (const std::string& name : oldestFirst) {
    if (roomForNextFull(path)) return;
    removeCopy(folder, name);
    log::line("catalog_open dropped_damaged_copy path={} copy={} cause={}", log::q(path),
              log::q((folder / name).string()), log::q("no room for the next full catalog"));
  }
}

// P's files that exist (its companions, P itself) moved together under a damaged copy's name
// that no other copy has; the copy's path.
Result<std::string> setAside(const std::string& path, const LiveFileSeams& seams) {
  const clock::SystemTime now = seams.clock.now();
  const fs::path folder = folderOf(path);
  std::vector<std::string> present;
  for (std::string_view suffix : kWithCompanions) {
    if (exists(path + std::string(suffix))) present.emplace_back(suffix);
  }
  if (present.empty()) return fail(fmt::format("set aside {}: no such file", path));
  auto made = clock::makeCopy(copyPrefix(path), now, [&](const std::string& name) -> Result<bool> {
    const std::string copy = (folder / name).string();
    for (std::string_view suffix : kWithCompanions) {
      if (exists(copy + std::string(suffix))) return false;
    }
    // The first move claims the name.
    return files::renameNoReplace(path + present.front(), copy + present.front());
  });
  if (!made) return fail(made.error());
  const std::string copy = (folder / *made).string();
  for (std::size_t i = 1; i < present.size(); ++i) {
    auto moved = files::renameNoReplace(path + present[i], copy + present[i]);
    if (!moved) return fail(moved.error());
    if (!*moved)
      return fail(fmt::format("rename {}: {} exists", path + present[i], copy + present[i]));
  }
  if (auto synced = seams.syncFolder(folder); !synced) return fail(synced.error());
  return copy;
}

// P.last-good, with whatever companions it has, under P, whose own names are free by now.
Result<void> putBack(const std::string& path, const LiveFileSeams& seams) {
  if (seams.fault) {
    if (auto allowed = seams.fault(SwapStep::restoreLive); !allowed) return allowed;
  }
  const std::string lastGood = path + ".last-good";
  for (std::string_view suffix : kWithCompanions) {
    if (suffix.size() > 0 && !exists(lastGood + std::string(suffix))) continue;
    auto renamed =
        files::renameNoReplace(lastGood + std::string(suffix), path + std::string(suffix));
    if (!renamed) return fail(renamed.error());
    if (!*renamed)
      return fail(fmt::format("rename {}: {} exists", lastGood, path + std::string(suffix)));
  }
  // One that does not reach the disk is made again by the next open.
  auto synced = seams.syncFolder(folderOf(path));
  log::line("catalog_open restored_last_good path={} sync_error={}", log::q(path),
            log::q(synced ? "" : synced.error().message));
  return {};
}

}  // namespace

bool usableCatalog(const std::string& path) {
  if (regularFileSize(path).value_or(0) == 0) return false;
  auto db = openCatalogDB(path, Layout::checkVersion, Access::readOnly);
  if (!db) return false;
  const bool usable = metaValue(*db, "ready") == "1" && quickCheck(*db).has_value();
  return db->close() && usable;
}

Result<void> putBackMissing(const std::string& path, const LiveFileSeams& seams) {
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return {};
  std::string set;
  if (std::ranges::any_of(kCompanions, [&](std::string_view suffix) {
        return exists(path + std::string(suffix));
      })) {
    auto copy = setAside(path, seams);
    if (!copy) return fail(copy.error());
    log::line("catalog_open stale_log path={} kept={}", log::q(path), log::q(*copy));
    set = *copy;
  }
  Result<void> restored =
      usableCatalog(path + ".last-good") ? putBack(path, seams) : Result<void>{};
  if (!set.empty()) dropOlderCopies(path, set, seams.clock.now());
  return restored;
}

bool emptyLiveFile(const std::string& path) {
  return regularFileSize(path) == std::optional<std::uintmax_t>(0);
}

Result<bool> replaceUnusable(const std::string& path, std::string_view why,
                             const LiveFileSeams& seams) {
  if (!usableCatalog(path + ".last-good")) return false;
  auto copy = setAside(path, seams);
  if (!copy) return fail(copy.error());
  log::line("catalog_open damaged_live_file path={} kept={} cause={}", log::q(path), log::q(*copy),
            log::q(why));
  Result<void> restored = putBack(path, seams);
  dropOlderCopies(path, *copy, seams.clock.now());
  if (!restored) return fail(restored.error());
  return true;
}

}  // namespace scanlume::catalogdb
