// A live file found damaged in use: a lookup, a delta or the check after an open meets a page
// that SQLite cannot read. The open settles a file that cannot be opened at all; this one opens
// and serves most barcodes while some lookups fail for good. A read that fails once (a disk, a
// link or a network that recovers) looks the same at first: a second look decides.

#include <mutex>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/live_file.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/log/log.h"

namespace scanlume::catalogdb {

void CatalogStore::noteDamage(const Error& cause) {
  {
    sync::Lock lock(damageMu_);
    if (!damage_.empty()) return;
  }
  sync::Lock guard(repairMu_);
  if (repairing_) return;
  repairing_ = true;
  // One that ended before is joined by the assignment.
  repair_ = std::jthread([this, cause]() {
    repairIfDamaged(cause);
    sync::Lock done(repairMu_);
    repairing_ = false;
  });
}

void CatalogStore::repairIfDamaged(const Error& cause) {
  {
    SharedHold lock(mu_);
    // A stand-in is only read; the live file is the retry's to settle.
    if (closed_ || !db_ || standIn_) return;
  }
  // Only the request that met the error failed: one read is not damage.
  std::optional<Unusable> damaged = confirmUnusable(path_, cause.message);
  if (!damaged) return;
  {
    sync::Lock lock(damageMu_);
    damage_ = "catalog file is damaged: " + damaged->why();
  }
  log::line("catalog damaged_in_use path={} cause={}", log::q(path_), log::q(damaged->why()));
  if (role_ == OpenerRole::owner) replaceDamaged(*damaged);
}

void CatalogStore::replaceDamaged(const Unusable& evidence) {
  sync::Lock files(fileMu_);
  {
    SharedHold lock(mu_);
    if (closed_ || !db_ || standIn_) return;
  }
  if (!usableCatalog(path_ + ".last-good")) {
    log::line("catalog damaged_in_use path={} last_good={}", log::q(path_), log::q("unusable"));
    return;
  }
  auto turn = takeMoveTurn(path_, seams());
  if (!turn) {
    log::line("catalog damaged_in_use path={} replace_error={}", log::q(path_),
              log::q(turn.error().message));
    return;
  }
  stopWarming();
  std::shared_ptr<sqlite::SharedMap> oldMap;
  std::shared_ptr<sqlite::SharedMap> map;
  std::optional<Error> reopenFailure;
  bool reopened = false;
  {
    ExclusiveHold lock(mu_);
    if (closed_ || !db_ || standIn_) return;
    oldMap = db_->map;
    (void)closeFiles();
    resetCounts(std::nullopt);
    auto replaced = replaceUnusable(path_, evidence, seams());
    if (!replaced) {
      log::line("catalog damaged_in_use path={} replace_error={}", log::q(path_),
                log::q(replaced.error().message));
    }
    // Opened again whatever became of it: a file that could not be moved aside still serves
    // what it can.
    auto opened = openConnections(path_, Layout::upgrade, Access::create, newMap(sharedMap_));
    if (opened) {
      reopened = true;
      map = opened->map;
      db_ = std::move(*opened);
      if (replaced && *replaced) {
        sync::Lock known(damageMu_);
        damage_.clear();
      }
    } else {
      reopenFailure = opened.error();
    }
  }
  files.unlock();
  oldMap.reset();
  if (!reopened && reopenFailure) {
    startRetry(std::move(*reopenFailure), kFirstRetry);
  } else {
    startWarming(std::move(map));
  }
}

void CatalogStore::stopRepair() {
  std::jthread ended;
  {
    sync::Lock guard(repairMu_);
    ended = std::move(repair_);
  }
}

}  // namespace scanlume::catalogdb
