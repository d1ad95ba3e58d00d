#include "internal/catalogdb/snapshot_staging.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

#include "internal/catalogdb/catalog_tables.h"
#include "internal/catalogdb/product_writer.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

std::uint64_t idHash(const api2::Product& product) {
  return std::hash<std::string_view>{}(text::trim(product.external_id));
}

// Appends rows to the stage tables. A product's rows are only ever added (its id is new to the
// snapshot); a row whose key another of the product's rows took, where the table would refuse
// it, fails the page.
class StageRows final : public ProductRows {
 public:
  explicit StageRows(sqlite::Database& db) : db_(db) {}

  void nextProduct() { keys_.clear(); }

  Result<void> remove(std::string_view) override { return {}; }

  Result<void> insert(CatalogTable table, std::span<const sqlite::Arg> values) override {
    const TableLayout& layout = layoutOf(table);
    if (!layout.replaces) {
      // Two keys alike only send the page to the tables, so the separator needs no escaping.
      std::string key(1, static_cast<char>('a' + static_cast<int>(table)));
      for (size_t c = 0; c < layout.keyColumns; ++c) {
        if (const auto* text = std::get_if<std::string_view>(&values[c])) key += *text;
        key += '\x1f';
      }
      if (!keys_.insert(std::move(key)).second) return fail("key taken within the product");
    }
    return succeeded(db_.execArgs(insertStatement(table, RowTarget::stage), values));
  }

 private:
  sqlite::Database& db_;
  std::unordered_set<std::string> keys_;
};

// The page cache while a table's staged rows are moved. SQLite sorts as many rows in memory as
// its page cache holds before it writes them out as one sorted run. With the store's 64 MiB the
// cache and the run grow into fresh memory, a page fault every 4 KiB, and a run whose keys
// arrived at random is sorted and read back waiting on memory for every row; in runs of 2 MiB
// the move of 100k products takes a third less time, that of a 600k-row table a third of it.
// A table filled in the order of its key needs only the pages at its end.
constexpr std::string_view kMovePageCache = "PRAGMA cache_size=-2048";

// Whether every index of the table takes its rows in the order of the table's key. The barcodes
// keep their index by product through the snapshot, which takes them in no useful order and
// needs the whole cache.
bool inOwnKeyOrder(CatalogTable table) {
  return table != CatalogTable::barcodes;
}

}  // namespace

Result<SnapshotStaging> SnapshotStaging::create(sqlite::Database& db) {
  for (const TableLayout& layout : kCatalogTables) {
    auto created = db.exec(fmt::format("CREATE TEMP TABLE {}{} AS SELECT {} FROM main.{} WHERE 0",
                                       kStagePrefix, layout.name, layout.columns, layout.name));
    if (!created) return fail(created.error());
  }
  return SnapshotStaging();
}

bool SnapshotStaging::stage(sqlite::Database& db, const std::vector<api2::Product>& items,
                            std::string_view updatedAt) {
  boost::unordered_flat_set<std::uint64_t> page;
  for (const api2::Product& item : items) {
    const std::uint64_t id = idHash(item);
    if (written_.contains(id) || !page.insert(id).second) return false;
  }
  auto tx = db.begin();
  if (!tx) return false;
  StageRows rows(db);
  for (const api2::Product& item : items) {
    rows.nextProduct();
    if (!writeProduct(rows, item, updatedAt)) return false;
  }
  if (!tx->commit()) return false;
  written_.insert(page.begin(), page.end());
  return true;
}

Result<void> SnapshotStaging::moveStaged(sqlite::Database& db, AfterMove after) {
  Result<void> moved = moveTables(db, after);
  // The connection goes on with the store's cache, even when a move failed half way.
  if (auto restored = succeeded(db.exec(kPageCachePragma)); !restored && moved) return restored;
  return moved;
}

Result<void> SnapshotStaging::moveTables(sqlite::Database& db, AfterMove after) {
  std::string_view cache;
  for (size_t i = 0; i < kCatalogTables.size(); ++i) {
    const TableLayout& layout = kCatalogTables[i];
    const std::string_view wanted =
        inOwnKeyOrder(static_cast<CatalogTable>(i)) ? kMovePageCache : kPageCachePragma;
    if (wanted != cache) {
      if (auto ok = succeeded(db.exec(wanted)); !ok) return ok;
      cache = wanted;
    }
    std::string order;
    std::string_view columns = layout.columns;
    for (size_t c = 0; c < layout.keyColumns; ++c) {
      const size_t comma = columns.find(',');
      order += columns.substr(0, comma);
      order += ',';
      columns.remove_prefix(comma + 1);
    }
    // Among rows of one key the later wins, as it does when each is written in turn.
    order += "rowid";
    auto moved =
        db.exec(fmt::format("INSERT {}INTO main.{}({}) SELECT {} FROM temp.{}{} ORDER BY {}",
                            layout.replaces ? "OR REPLACE " : "", layout.name, layout.columns,
                            layout.columns, kStagePrefix, layout.name, order));
    if (!moved) return fail(moved.error());
    if (after == AfterMove::keep) continue;
    auto emptied = db.exec(fmt::format("DELETE FROM temp.{}{}", kStagePrefix, layout.name));
    if (!emptied) return fail(emptied.error());
  }
  return {};
}

void SnapshotStaging::noteWritten(const std::vector<api2::Product>& items) {
  for (const api2::Product& item : items) written_.insert(idHash(item));
}

}  // namespace scanlume::catalogdb
