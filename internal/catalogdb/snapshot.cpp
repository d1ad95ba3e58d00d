#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/live_file.h"
#include "internal/catalogdb/product_writer.h"
#include "internal/catalogdb/row_counts.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/snapshot_staging.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/log/log.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

constexpr std::string_view kSnapshotClosed = "catalog snapshot is closed";
// Only the program that settles the live file puts another in its place.
constexpr std::string_view kNotOwnerError = "catalog opened without its live file's ownership";

// The file under construction is private until it is activated, and a snapshot that dies half
// way is thrown away: pages keep their rollback journal in memory and skip the sync to disk.
// Finalize syncs and puts the write-ahead log back. The page cache stays at the store's size: a
// larger one buys the import little and costs the process the whole file in memory.
constexpr std::string_view kSnapshotPragmas[] = {
    "PRAGMA synchronous=OFF",
    "PRAGMA journal_mode=MEMORY",
};

}  // namespace

Result<std::unique_ptr<CatalogSnapshot>> CatalogStore::BeginSnapshot() {
  if (role_ != OpenerRole::owner) return fail(std::string(kNotOwnerError));
  std::string path = path_ + ".next";
  removeWithCompanions(path);
  makeRoomForFull(path_, clock_->now());
  auto db = openCatalogDB(path);
  if (!db) return fail(db.error());
  std::unique_ptr<SnapshotStaging> staging;
  Result<void> cleared = [&]() -> Result<void> {
    for (std::string_view pragma : kSnapshotPragmas) {
      if (auto ok = succeeded(db->exec(pragma)); !ok) return ok;
    }
    auto created = SnapshotStaging::create(*db);
    if (!created) return fail(created.error());
    staging = std::make_unique<SnapshotStaging>(std::move(*created));
    auto tx = db->begin();
    if (!tx) return fail(tx.error());
    if (auto ok = dropReaderIndexes(*db); !ok) return ok;
    if (auto ok = succeeded(tx->exec("DELETE FROM applied_changes")); !ok) return ok;
    if (auto ok = setMeta(*db, "ready", "0"); !ok) return ok;
    return tx->commit();
  }();
  if (!cleared) {
    (void)db->close();
    return fail(cleared.error());
  }
  return std::unique_ptr<CatalogSnapshot>(
      new CatalogSnapshot(path, std::move(*db), std::move(staging), *clock_));
}

CatalogSnapshot::CatalogSnapshot(std::string path, sqlite::Database db,
                                 std::unique_ptr<SnapshotStaging> staging, clock::Clock& clock)
    : path_(std::move(path)), db_(std::move(db)), staging_(std::move(staging)), clock_(&clock) {}

CatalogSnapshot::~CatalogSnapshot() {
  if (db_) (void)db_->close();
}

Result<void> CatalogSnapshot::ApplyPage(const std::vector<api2::Product>& items) {
  if (!db_) return fail(std::string(kSnapshotClosed));
  const std::string updatedAt = timeText(*clock_);
  if (staging_->stage(*db_, items, updatedAt)) {
    seen_ += static_cast<std::int64_t>(items.size());
    return {};
  }
  // Written into the tables as it always was, after what was staged before it.
  auto tx = db_->begin();
  if (!tx) return fail(tx.error());
  if (auto moved = staging_->moveStaged(*db_, SnapshotStaging::AfterMove::empty); !moved) {
    return moved;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto written = writeProduct(*db_, items[i], updatedAt); !written) {
      return fail(written.error().wrap(
          fmt::format("snapshot item={} external_id={}", i, text::trim(items[i].external_id))));
    }
  }
  if (auto committed = tx->commit(); !committed) return committed;
  staging_->noteWritten(items);
  seen_ += static_cast<std::int64_t>(items.size());
  return {};
}

Result<void> CatalogSnapshot::Finalize(std::string_view sourceKey, std::string_view source,
                                       std::string_view configuration,
                                       std::int64_t snapshotRevision, std::int64_t currentRevision,
                                       std::string_view lastFullSyncAt) {
  if (!db_) return fail(std::string(kSnapshotClosed));
  sqlite::Database& db = *db_;
  if (auto ok = succeeded(db.exec("PRAGMA synchronous=FULL")); !ok) return ok;
  // Every staged row was written after its parent, by the writer that the tables' own write
  // runs: the move need not look each parent up again.
  if (auto ok = succeeded(db.exec("PRAGMA foreign_keys=OFF")); !ok) return ok;
  Result<void> written = [&]() -> Result<void> {
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    // The connection closes at the end: its temporary schema goes with it.
    if (auto moved = staging_->moveStaged(db, SnapshotStaging::AfterMove::keep); !moved) {
      return moved;
    }
    const std::string snapshotText = std::to_string(snapshotRevision);
    const std::string currentText = std::to_string(currentRevision);
    const std::string now = timeText(*clock_);
    const std::pair<std::string_view, std::string_view> meta[] = {
        {"ready", "1"},
        {"last_error", ""},
        {"source_key", sourceKey},
        {"source", source},
        {"configuration", configuration},
        {"snapshot_revision", snapshotText},
        {"current_revision", currentText},
        {"last_full_sync_at", lastFullSyncAt},
        {"last_successful_sync_at", now},
    };
    for (const auto& [key, value] : meta) {
      if (auto ok = setMeta(db, key, value); !ok) return ok;
    }
    auto raised = tx->exec("UPDATE product_revisions SET revision=? WHERE revision<?",
                           snapshotRevision, snapshotRevision);
    if (auto ok = succeeded(raised); !ok) return ok;
    if (auto ok = createReaderIndexes(db); !ok) return ok;
    return tx->commit();
  }();
  if (auto ok = succeeded(db.exec("PRAGMA foreign_keys=ON")); !ok) return ok;
  if (!written) return written;
  // The store that swaps this file in starts its counts from these.
  auto counted = countRows(db);
  if (!counted) return fail(counted.error());
  counts_ = *counted;
  // The live file keeps its write-ahead log like every catalog file.
  if (auto ok = succeeded(db.exec("PRAGMA journal_mode=WAL")); !ok) return ok;
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  Result<void> closed = db.close();
  db_.reset();
  finalized_ = true;
  return closed;
}

void CatalogSnapshot::Abort() {
  if (live_) return;
  if (db_) (void)db_->close();
  db_.reset();
  removeWithCompanions(path_);
}

Result<void> CatalogStore::swapStep(SwapStep step) const {
  if (swapFault_) return swapFault_(step);
  return {};
}

Result<void> CatalogStore::reopen(Layout layout) {
  if (auto fault = swapStep(SwapStep::reopenLive); !fault) return fault;
  auto db = openConnections(path_, layout, Access::create, newMap(sharedMap_));
  if (!db) return fail(db.error());
  db_ = std::move(*db);
  return {};
}

Result<void> CatalogStore::ActivateSnapshot(CatalogSnapshot* snapshot) {
  if (snapshot == nullptr) return fail("snapshot is nil");
  if (!snapshot->finalized_ || snapshot->live_) return fail("snapshot is not finalized");
  if (role_ != OpenerRole::owner) return fail(std::string(kNotOwnerError));
  stopWarming();
  std::optional<Error> reopenFailure;
  std::shared_ptr<sqlite::SharedMap> oldMap;
  const std::string retired = path_ + ".retired";
  Result<void> swapped = [&]() -> Result<void> {
    sync::Lock files(fileMu_);
    // The new file was made with the current layout and filled by the snapshot alone; a stored
    // version this release does not know still keeps it from going live. Bringing the layout up
    // to date would read every product (more than the open's 10 s at a million on a busy
    // machine) to change nothing. Done while lookups go on against the old file.
    {
      auto checked = openCatalogDB(snapshot->path_, Layout::checkVersion);
      if (!checked) return fail(checked.error());
      if (auto closed = checked->close(); !closed) return closed;
    }
    // So are the page faults of the new file's first lookups.
    std::shared_ptr<sqlite::SharedMap> map = newMap(sharedMap_);
    // One that cannot be loaded now still serves the new file, page by page.
    if (map) (void)map->preload(snapshot->path_);
    // From here on no other program has a writer open on the live file.
    auto turn = takeMoveTurn(path_, seams());
    if (!turn) return fail(turn.error());
    {
      // The old file takes in its whole log before it moves: most of that is done now, while
      // lookups go on, and what a reader of another program still needs is waited for here.
      SharedHold lock(mu_);
      if (db_ && !standIn_) {
        WriteTurn write(*this);
        if (auto emptied = emptyLog(db_->writer); !emptied) return emptied;
      }
    }
    // A swap that failed before may have left the old file alone under P.last-good: it goes back
    // under P first, or it would be retired below as the file the last swap replaced.
    if (auto settled = putBackMissing(path_, seams()); !settled) return settled;
    // The name under which the last swap left its replaced file is taken again.
    waitForDisposal();
    retire(path_ + ".last-good", retired);
    Result<void> result = [&] {
      ExclusiveHold lock(mu_);
      return swapFiles(*snapshot, std::move(map), oldMap, reopenFailure);
    }();
    if (result) {
      // The new file is live whatever the sync gives; lookups read it meanwhile.
      snapshot->live_ = true;
      result = syncFolder();
    }
    // A catalog put back from an older copy is whole again once the full is on the disk.
    if (result) {
      if (auto landed = fullLanded(path_, seams()); !landed) {
        log::line("catalog_swap put_back_record_error path={} error={}", log::q(path_),
                  log::q(landed.error().message));
      }
    }
    // Still under the file lock, so the next swap's wait above always finds this disposal and
    // no disposal of an earlier swap can remove the file this one has just retired.
    startDisposal(std::move(oldMap), retired);
    return result;
  }();
  // Started once the file lock is free: a retry that is still running ends first, and it may
  // be waiting for that lock.
  if (reopenFailure) startRetry(std::move(*reopenFailure), kFirstRetry);
  return swapped;
}

Result<void> CatalogStore::syncFolder() const {
  Result<void> synced = swapStep(SwapStep::syncFolder);
  if (synced) synced = folderSync_(folderOf(path_));
  if (!synced) {
    log::line("catalog_swap sync_error path={} error={}", log::q(path_),
              log::q(synced.error().message));
  }
  return synced;
}

void CatalogStore::startDisposal(std::shared_ptr<sqlite::SharedMap> oldMap, std::string retired) {
  sync::Lock guard(disposeMu_);
  dispose_ =
      std::jthread([this, oldMap = std::move(oldMap), retired = std::move(retired)]() mutable {
        oldMap.reset();
        if (swapStep(SwapStep::removeReplaced)) removeWithCompanions(retired);
      });
}

void CatalogStore::waitForDisposal() {
  std::jthread ended;
  {
    sync::Lock guard(disposeMu_);
    ended = std::move(dispose_);
  }
}

Result<void> CatalogStore::swapFiles(CatalogSnapshot& snapshot,
                                     std::shared_ptr<sqlite::SharedMap> map,
                                     std::shared_ptr<sqlite::SharedMap>& oldMap,
                                     std::optional<Error>& reopenFailure) {
  const std::string& next = snapshot.path_;
  const std::string lastGood = path_ + ".last-good";
  // The old file was brought up to date when the store opened it.
  const Layout oldLayout = db_ && !standIn_ ? Layout::asOpenedBefore : Layout::upgrade;
  // What a delta committed since the first checkpoint; with no lookup running now, a reader of
  // another program is all that can hold the log.
  if (db_ && !standIn_) {
    endIdleSnapshots();
    if (auto emptied = emptyLog(db_->writer); !emptied) return emptied;
  }
  if (db_) oldMap = db_->map;
  (void)closeFiles();
  resetCounts(std::nullopt);

  // Opens the old file again; when that fails it is tried again later.
  auto reopenOld = [&]() REQUIRES(mu_) {
    if (auto opened = reopen(oldLayout); !opened && !closed_) reopenFailure = opened.error();
  };
  // Puts the old file back under the live path. When the disk refuses that rename too (turned
  // read-only), the store's retry puts it back and opens it once the disk allows: opening the
  // live path is what does that (see openLive).
  auto restoreOld = [&]() REQUIRES(mu_) {
    Result<void> restored = swapStep(SwapStep::restoreLive);
    if (restored) restored = moveWithCompanions(lastGood, path_);
    if (restored) {
      reopenOld();
    } else if (!closed_) {
      reopenFailure = restored.error();
    }
  };

  std::error_code ec;
  const bool movedAside = std::filesystem::exists(path_, ec);
  if (movedAside) {
    Result<void> moved = swapStep(SwapStep::moveLiveAside);
    if (moved) moved = moveWithCompanions(path_, lastGood);
    if (!moved) {
      reopenOld();
      return moved;
    }
  }

  Result<void> placed = swapStep(SwapStep::moveNextIntoPlace);
  if (placed) placed = moveWithCompanions(next, path_);
  if (!placed) {
    if (movedAside) restoreOld();
    return placed;
  }

  Result<Connections> opened = [&]() -> Result<Connections> {
    if (auto fault = swapStep(SwapStep::openNew); !fault) return fail(fault.error());
    return openConnections(path_, Layout::asOpenedBefore, Access::create, std::move(map));
  }();
  if (!opened) {
    // The failed open may have left a log beside the new file; it must not meet the old one.
    removeWithCompanions(path_);
    if (movedAside) restoreOld();
    return fail(opened.error());
  }
  db_ = std::move(*opened);
  retryNote_.clear();
  resetCounts(snapshot.counts_);
  return {};
}

void CatalogStore::resetCounts(std::optional<RowCounts> counts) {
  if (counts && db_ && !seedRowCounts(db_->writer, *counts)) counts.reset();
  sync::Lock known(countsMu_);
  counts_ = counts;
}

}  // namespace scanlume::catalogdb
