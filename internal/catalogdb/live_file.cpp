#include "internal/catalogdb/live_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/clock/copy_names.h"
#include "internal/files/files.h"
#include "internal/json/binding.h"
#include "internal/log/log.h"
#include "internal/platform/lock_file.h"

namespace scanlume::catalogdb {
namespace {

namespace fs = std::filesystem;

// A damaged catalog can be as large as a good one: the newest copies only.
constexpr std::size_t kDamagedKept = 2;
constexpr std::array<std::string_view, 2> kCompanions = {"-wal", "-shm"};
// The file and its companions, the companions first: a log must never be left beside a file
// that is not its own.
constexpr std::array<std::string_view, 3> kWithCompanions = {"-wal", "-shm", ""};
// The lock file: readable and writable by the programs that share the catalog.
constexpr mode_t kLockMode = 0644;
// How often a turn looks again while another program holds the lock: the other program's
// write is a few milliseconds; the turn is asked for once per swap.
constexpr auto kLockPoll = std::chrono::milliseconds(5);

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string lockPath(const std::string& path) {
  return path + ".lock";
}

std::string recordPath(const std::string& path) {
  return path + ".put-back";
}

// The lock taken by `tryLock`, waited for on the monotonic clock: the other program's pace is
// its own, whatever clock the store keeps. `waiting` is called once when the first try fails.
Result<sys::Fd> waitForLock(const std::string& path,
                            Result<std::optional<sys::Fd>> (*tryLock)(const fs::path&, mode_t),
                            std::chrono::steady_clock::duration limit,
                            const std::function<Result<void>()>& waiting) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool first = true;; first = false) {
    auto taken = tryLock(lockPath(path), kLockMode);
    if (!taken) return fail(taken.error());
    if (*taken) return std::move(**taken);
    if (first && waiting) {
      if (auto allowed = waiting(); !allowed) return fail(allowed.error());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("catalog {} is being written by another program", path),
                  ErrorKind::timeout);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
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

// Room the next full snapshot needs beside the live file: as much again as the live file.
bool roomForNextFull(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t live = fs::file_size(path, ec);
  if (ec) return true;
  const fs::space_info space = fs::space(folderOf(path), ec);
  return ec || space.available >= live;
}

// Oldest first, the damaged copies (and `kept` last) that leave the disk no room for the next
// full snapshot go: a catalog the source can send again is worth less than a full that can
// land. `spared` stays whatever the room.
void makeRoomForFull(const std::string& path, const std::string& kept, clock::SystemTime now,
                     const std::string& spared) {
  const fs::path folder = folderOf(path);
  std::vector<std::string> oldestFirst =
      clock::copiesToDrop(damagedCopies(path), copyPrefix(path), kept, now, 0);
  if (!kept.empty()) oldestFirst.push_back(kept);
  for (const std::string& name : oldestFirst) {
    if (roomForNextFull(path)) return;
    if (name == spared) continue;
    removeWithCompanions((folder / name).string());
    log::line("catalog_open dropped_damaged_copy path={} copy={} cause={}", log::q(path),
              log::q((folder / name).string()), log::q("no room for the next full catalog"));
  }
}

// The name of the damaged copy an owed full names; "" when none is owed.
std::string owedCopy(const std::string& path) {
  std::optional<PutBack> owed = owedFull(path);
  return owed ? fs::path(owed->damagedCopy).filename().string() : "";
}

// The older damaged copies beyond the newest few go, `kept` (just made) staying whatever the
// clock, then those that leave no room for the next full. The copy an owed full names stays
// until a full is begun (see makeRoomForFull): it holds what the source has yet to send again.
void dropOlderCopies(const std::string& path, const std::string& kept, clock::SystemTime now) {
  const fs::path folder = folderOf(path);
  const std::string keptName = fs::path(kept).filename().string();
  const std::string spared = owedCopy(path);
  for (const std::string& name :
       clock::copiesToDrop(damagedCopies(path), copyPrefix(path), keptName, now, kDamagedKept)) {
    if (name != spared) removeWithCompanions((folder / name).string());
  }
  makeRoomForFull(path, keptName, now, spared);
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
  if (auto moved = moveWithCompanions(path + ".last-good", path); !moved) return moved;
  // One that does not reach the disk is made again by the next open.
  auto synced = seams.syncFolder(folderOf(path));
  log::line("catalog_open restored_last_good path={} sync_error={}", log::q(path),
            log::q(synced ? "" : synced.error().message));
  return {};
}

// Read through a connection that writes nothing into the file.
std::int64_t storedRevision(const std::string& path) {
  if (emptyLiveFile(path)) return 0;
  auto db = openCatalogDB(path, Layout::checkVersion, Access::readOnly);
  if (!db) return 0;
  const std::int64_t revision = revisionNumber(metaValue(*db, "current_revision"));
  (void)db->close();
  return revision;
}

// Recorded before the older catalog is put back, so that no start finds it without the record:
// a record whose put-back did not happen only costs a full. An older record whose catalog was
// newer stays as it is: its copy holds the most the source had sent.
Result<void> recordPutBack(const std::string& path, std::int64_t fromRevision,
                           const std::string& copy, std::string_view cause) {
  PutBack record{.fromRevision = fromRevision,
                 .toRevision = storedRevision(path + ".last-good"),
                 .cause = std::string(cause),
                 .damagedCopy = copy};
  if (std::optional<PutBack> older = owedFull(path);
      older && older->fromRevision >= record.fromRevision) {
    record.fromRevision = older->fromRevision;
    record.damagedCopy = older->damagedCopy;
  }
  return files::writeFileAtomic(recordPath(path), json::write(json::encode(record)), 0644);
}

}  // namespace

Result<sys::Fd> takeMoveTurn(const std::string& path, const LiveFileSeams& seams) {
  std::function<Result<void>()> waiting;
  if (seams.fault) waiting = [&] { return seams.fault(SwapStep::awaitWriters); };
  return waitForLock(path, platform::tryLockExclusive, kWriterWait, waiting);
}

Result<sys::Fd> takeWriterTurn(const std::string& path) {
  return waitForLock(path, platform::tryLockShared, kOpenDeadline, {});
}

Result<void> emptyLog(sqlite::Database& db) {
  auto rows = db.query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  if (!*found) return fail("wal_checkpoint gave no result");
  // busy, frames in the log, frames copied into the file: a log that could not be started over
  // because a reader still maps it is as good as empty once every frame is in the file.
  const std::int64_t busy = rows->int64(0);
  const std::int64_t logged = rows->int64(1);
  const std::int64_t copied = rows->int64(2);
  if (busy == 0 || logged == copied) return {};
  return fail(fmt::format("catalog log holds {} of {} frames not yet in the file: another "
                          "program is reading an older state",
                          logged - copied, logged),
              ErrorKind::conflict);
}

Result<void> moveWithCompanions(const std::string& from, const std::string& to) {
  for (std::string_view suffix : kWithCompanions) {
    const std::string source = from + std::string(suffix);
    const std::string target = to + std::string(suffix);
    if (!suffix.empty() && !exists(source)) continue;
    auto renamed = files::renameNoReplace(source, target);
    if (!renamed) return fail(renamed.error());
    if (!*renamed) return fail(fmt::format("rename {}: {} exists", source, target));
  }
  return {};
}

void removeWithCompanions(const std::string& path) {
  for (std::string_view suffix : kWithCompanions) {
    std::error_code ignored;
    fs::remove(path + std::string(suffix), ignored);
  }
}

void retire(const std::string& lastGood, const std::string& retired) {
  removeWithCompanions(retired);
  if (exists(lastGood)) (void)moveWithCompanions(lastGood, retired);
}

bool usableCatalog(const std::string& path) {
  if (regularFileSize(path).value_or(0) == 0) return false;
  auto db = openCatalogDB(path, Layout::checkVersion, Access::readOnly);
  if (!db) return false;
  const bool usable = metaValue(*db, "ready") == "1" && quickCheck(*db).has_value();
  return db->close() && usable;
}

std::optional<Unusable> confirmUnusable(const std::string& path, std::string_view seen) {
  if (emptyLiveFile(path)) return Unusable(std::string(seen));
  auto db = openCatalogDB(path, Layout::checkVersion, Access::readOnly);
  Result<void> checked = db ? quickCheck(*db) : fail(db.error());
  if (db) (void)db->close();
  if (!checked && checked.error().is(ErrorKind::damaged)) {
    return Unusable(fmt::format("{}; again: {}", seen, checked.error().message));
  }
  log::line("catalog read_error_not_repeated path={} cause={} check={}", log::q(path),
            log::q(seen), log::q(checked ? "ok" : checked.error().message));
  return std::nullopt;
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

Result<bool> replaceUnusable(const std::string& path, const Unusable& evidence,
                             const LiveFileSeams& seams) {
  if (!usableCatalog(path + ".last-good")) return false;
  // Read before P moves: what the read-only connection leaves beside it moves with it.
  const std::int64_t lost = storedRevision(path);
  auto copy = setAside(path, seams);
  if (!copy) return fail(copy.error());
  log::line("catalog_open damaged_live_file path={} kept={} cause={}", log::q(path), log::q(*copy),
            log::q(evidence.why()));
  Result<void> restored = recordPutBack(path, lost, *copy, evidence.why());
  if (restored) restored = putBack(path, seams);
  dropOlderCopies(path, *copy, seams.clock.now());
  if (!restored) return fail(restored.error());
  return true;
}

std::string PutBack::describe() const {
  const std::string from =
      fromRevision > 0 ? fmt::format("revision {}", fromRevision) : "an unreadable revision";
  return fmt::format("catalog put back from {} to revision {}, a full catalog is needed: {}", from,
                     toRevision, cause);
}

std::optional<PutBack> owedFull(const std::string& path) {
  auto text = files::readFileIfExists(recordPath(path));
  if (!text || !*text) return std::nullopt;
  PutBack record;
  auto value = json::parse(**text);
  // A record that cannot be read still owes the full it was written for.
  if (!value || !json::decodeInto(*value, record)) record.cause = "the record cannot be read";
  return record;
}

void makeRoomForFull(const std::string& path, clock::SystemTime now) {
  makeRoomForFull(path, "", now, "");
}

Result<void> fullLanded(const std::string& path, const LiveFileSeams& seams) {
  std::error_code ec;
  if (fs::remove(recordPath(path), ec)) return seams.syncFolder(folderOf(path));
  if (ec) return fail(fmt::format("remove {}: {}", recordPath(path), ec.message()));
  return {};
}

}  // namespace scanlume::catalogdb
