#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/live_file.h"
#include "internal/catalogdb/product_writer.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

Result<bool> markerExists(sqlite::Database& db, const api2::Product& item) {
  auto rows = db.query(
      "SELECT 1 FROM applied_changes WHERE external_id=? AND revision=? AND change_token=?",
      item.external_id, item.revision, item.change_token);
  if (!rows) return fail(rows.error());
  return rows->next();
}

// Whether the item is newer than the revision recorded for its product. The record is keyed by
// the trimmed id, as the writer stores it: a padded id must not slip past a newer revision.
Result<bool> isNewer(sqlite::Database& db, const api2::Product& item) {
  auto rows = db.query("SELECT revision FROM product_revisions WHERE external_id=?",
                       text::trim(item.external_id));
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  return !*found || rows->int64(0) < item.revision;
}

Result<void> applyItem(sqlite::Transaction& tx, sqlite::Database& db, const api2::Product& item,
                       const std::string& appliedAt) {
  auto marked = markerExists(db, item);
  if (!marked) return fail(marked.error());
  if (*marked) return {};
  auto newer = isNewer(db, item);
  if (!newer) return fail(newer.error());
  if (*newer) {
    if (auto written = writeProduct(db, item, appliedAt); !written) return written;
  }
  return succeeded(tx.exec(
      "INSERT INTO applied_changes(external_id,revision,change_token,applied_at) VALUES(?,?,?,?)",
      item.external_id, item.revision, item.change_token, appliedAt));
}

}  // namespace

bool CatalogStore::FullOwed() const {
  return owedFull(path_).has_value();
}

Result<void> CatalogStore::ApplyChanges(const std::vector<api2::Product>& items,
                                        std::int64_t currentRevision) {
  SharedHold lock(mu_);
  WriteTurn turn(*this);
  if (!db_) return fail(std::string(kClosedError));
  // The catalog was put back from an older copy: a delta sent after the lost ones would make it
  // look current while they are missing. The source sends a full first.
  if (std::optional<PutBack> owed = owedFull(path_)) {
    return fail(owed->describe(), ErrorKind::conflict);
  }
  // A damaged page met here fails the delta as it would any other; the owner then gives the
  // file way to its last good copy once a second look confirms it.
  sqlite::Database& db = db_->writer;
  Result<void> result = [&]() -> Result<void> {
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    const std::string now = timeText(*clock_);

    std::vector<const api2::Product*> ordered;
    ordered.reserve(items.size());
    for (const api2::Product& item : items) ordered.push_back(&item);
    std::ranges::stable_sort(ordered, {}, &api2::Product::revision);

    for (const api2::Product* item : ordered) {
      if (item->revision < 1) {
        return fail(fmt::format("delta product {} has invalid revision {}", item->external_id,
                                item->revision),
                    ErrorKind::invalidInput);
      }
      if (auto applied = applyItem(*tx, db, *item, now); !applied) return applied;
    }

    const std::string revision = std::to_string(
        std::max(revisionNumber(metaValue(db, "current_revision")), currentRevision));
    const std::pair<std::string_view, std::string_view> meta[] = {
        {"last_error", ""},
        {"current_revision", revision},
        {"last_delta_sync_at", now},
        {"last_successful_sync_at", now},
    };
    for (const auto& [key, value] : meta) {
      if (auto ok = setMeta(db, key, value); !ok) return ok;
    }
    return tx->commit();
  }();
  return noticeDamage(result);
}

Result<void> CatalogStore::PruneAcknowledged(const std::vector<api2::AckItem>& items) {
  if (items.empty()) return {};
  SharedHold lock(mu_);
  WriteTurn turn(*this);
  if (!db_) return fail(std::string(kClosedError));
  auto tx = db_->writer.begin();
  if (!tx) return fail(tx.error());
  for (const api2::AckItem& item : items) {
    auto deleted = tx->exec(
        "DELETE FROM applied_changes WHERE external_id=? AND revision=? AND change_token=?",
        item.external_id, item.revision, item.change_token);
    if (auto ok = succeeded(deleted); !ok) return ok;
  }
  return tx->commit();
}

}  // namespace scanlume::catalogdb
