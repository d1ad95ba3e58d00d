#include "internal/catalogdb/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <span>

#include "internal/clock/deadline.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

// The highest version this code accepts. kSchemaVersion is what a migration writes, so the two
// must move together: if a higher number were written than is accepted here, the next open would
// refuse the file.
constexpr int kSupportedVersion = 6;

// Indexes only readers use: a snapshot builds its file without them and sorts them in once at the
// end, far cheaper than keeping them in step with every insert.
constexpr std::string_view kStocksByVariantIndex =
    "CREATE INDEX IF NOT EXISTS idx_variant_stocks_product "
    "ON variant_stocks(external_id, characteristic_id)";
// Gives a product's images already in their sort order, with image_id settling equal positions, so
// a reader needs no separate sort.
constexpr std::string_view kImagesBySortIndex =
    "CREATE INDEX IF NOT EXISTS idx_product_images_product_sort "
    "ON product_images(external_id, sort_order, image_id)";
// Finds the rows that use a given hash without reading the whole table.
constexpr std::string_view kImagesByHashIndex =
    "CREATE INDEX IF NOT EXISTS idx_product_images_sha256 ON product_images(sha256)";

// The name must be the one inside the create text. With a different name, DROP INDEX IF EXISTS
// would succeed without dropping anything, and the index would be kept up through the whole bulk
// load.
struct ReaderIndex {
  std::string_view name;
  std::string_view create;
};
// These are the same texts that kSchema runs, so an index rebuilt after a bulk load equals one
// made by a migration.
constexpr ReaderIndex kReaderIndexes[] = {
    {"idx_variant_stocks_product", kStocksByVariantIndex},
    {"idx_product_images_product_sort", kImagesBySortIndex},
    {"idx_product_images_sha256", kImagesByHashIndex},
};

// Tables and indexes in their order of creation. idx_barcodes_product stays in every file: the
// cascade from a replaced variant finds its barcodes through it.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS catalog_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS products("
    "external_id TEXT PRIMARY KEY, code TEXT NOT NULL DEFAULT '', article TEXT NOT NULL DEFAULT "
    "'', "
    "name TEXT NOT NULL DEFAULT '', base_unit TEXT NOT NULL DEFAULT '', "
    "category_id TEXT NOT NULL DEFAULT '', category TEXT NOT NULL DEFAULT '', "
    "weight TEXT, length TEXT, width TEXT, height TEXT, revision INTEGER NOT NULL DEFAULT 0, "
    "changed_at TEXT NOT NULL DEFAULT '', export_to_vexapost INTEGER, "
    "updated_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS variants("
    "external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, "
    "characteristic TEXT NOT NULL DEFAULT '', unit TEXT NOT NULL DEFAULT '', "
    "price_found INTEGER NOT NULL DEFAULT 0, retail_price TEXT, "
    "price_type TEXT NOT NULL DEFAULT '', currency TEXT NOT NULL DEFAULT '', "
    "price_unit TEXT NOT NULL DEFAULT '', price_period TEXT NOT NULL DEFAULT '', "
    "second_price_found INTEGER NOT NULL DEFAULT 0, second_price TEXT, "
    "second_price_type TEXT NOT NULL DEFAULT '', second_currency TEXT NOT NULL DEFAULT '', "
    "second_price_unit TEXT NOT NULL DEFAULT '', second_price_period TEXT NOT NULL DEFAULT '', "
    "stock_found INTEGER NOT NULL DEFAULT 0, stock TEXT, "
    "PRIMARY KEY(external_id, characteristic_id), "
    "FOREIGN KEY(external_id) REFERENCES products(external_id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS barcodes("
    "barcode TEXT PRIMARY KEY, external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, "
    "FOREIGN KEY(external_id, characteristic_id) "
    "REFERENCES variants(external_id, characteristic_id) ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS idx_barcodes_product ON barcodes(external_id)",
    "CREATE TABLE IF NOT EXISTS variant_stocks("
    "external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, warehouse_id TEXT NOT NULL, "
    "warehouse TEXT NOT NULL DEFAULT '', quantity TEXT, available TEXT, "
    "PRIMARY KEY(external_id, characteristic_id, warehouse_id), "
    "FOREIGN KEY(external_id, characteristic_id) "
    "REFERENCES variants(external_id, characteristic_id) ON DELETE CASCADE)",
    kStocksByVariantIndex,
    "CREATE TABLE IF NOT EXISTS product_images("
    "external_id TEXT NOT NULL, image_id TEXT NOT NULL, sha256 TEXT NOT NULL, "
    "mime TEXT NOT NULL DEFAULT '', extension TEXT NOT NULL DEFAULT '', "
    "width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0, "
    "revision INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(external_id, image_id), "
    "FOREIGN KEY(external_id) REFERENCES products(external_id) ON DELETE CASCADE)",
    kImagesBySortIndex,
    kImagesByHashIndex,
    "CREATE TABLE IF NOT EXISTS product_attributes("
    "external_id TEXT NOT NULL, attr_key TEXT NOT NULL, value_json TEXT NOT NULL, "
    "PRIMARY KEY(external_id, attr_key), "
    "FOREIGN KEY(external_id) REFERENCES products(external_id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS variant_attributes("
    "external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, attr_key TEXT NOT NULL, "
    "value_json TEXT NOT NULL, PRIMARY KEY(external_id, characteristic_id, attr_key), "
    "FOREIGN KEY(external_id, characteristic_id) "
    "REFERENCES variants(external_id, characteristic_id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS variant_packages("
    "external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, package_id TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT '', unit TEXT NOT NULL DEFAULT '', ratio TEXT, "
    "barcode TEXT NOT NULL DEFAULT '', is_base INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(external_id, characteristic_id, package_id), "
    "FOREIGN KEY(external_id, characteristic_id) "
    "REFERENCES variants(external_id, characteristic_id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS variant_prices("
    "external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, price_type_id TEXT NOT NULL, "
    "price_type TEXT NOT NULL DEFAULT '', value TEXT, currency TEXT NOT NULL DEFAULT '', "
    "unit TEXT NOT NULL DEFAULT '', period TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY(external_id, characteristic_id, price_type_id), "
    "FOREIGN KEY(external_id, characteristic_id) "
    "REFERENCES variants(external_id, characteristic_id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS applied_changes("
    "external_id TEXT NOT NULL, revision INTEGER NOT NULL, change_token TEXT NOT NULL, "
    "applied_at TEXT NOT NULL, PRIMARY KEY(external_id, revision, change_token))",
    "CREATE TABLE IF NOT EXISTS product_revisions("
    "external_id TEXT PRIMARY KEY, revision INTEGER NOT NULL DEFAULT 0, "
    "change_token TEXT NOT NULL DEFAULT '', deleted INTEGER NOT NULL DEFAULT 0)",
};

// A column for ALTER TABLE ADD COLUMN. SQLite refuses a NOT NULL column there unless it has a
// default other than NULL, which existing rows then take. The definition should match the one in
// kSchema, or old and new files would differ.
struct ColumnDefinition {
  std::string_view name;
  std::string_view definition;
};

// Columns that older layouts lack, added in this order.
constexpr ColumnDefinition kLaterVariantColumns[] = {
    {"second_price_found", "INTEGER NOT NULL DEFAULT 0"},
    {"second_price", "TEXT"},
    {"second_price_type", "TEXT NOT NULL DEFAULT ''"},
    {"second_currency", "TEXT NOT NULL DEFAULT ''"},
    {"second_price_unit", "TEXT NOT NULL DEFAULT ''"},
    {"second_price_period", "TEXT NOT NULL DEFAULT ''"},
    {"stock_found", "INTEGER NOT NULL DEFAULT 0"},
    {"stock", "TEXT"},
};
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to kSchema alone
// would be missing from older files. In their existing rows the four measures become NULL and the
// other columns an empty string.
constexpr ColumnDefinition kLaterProductColumns[] = {
    {"article", "TEXT NOT NULL DEFAULT ''"},
    {"category_id", "TEXT NOT NULL DEFAULT ''"},
    {"category", "TEXT NOT NULL DEFAULT ''"},
    {"weight", "TEXT"},
    {"length", "TEXT"},
    {"width", "TEXT"},
    {"height", "TEXT"},
};

// table is always one of the two fixed names above, never outside input.
Result<bool> hasColumn(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto rows = db.query(fmt::format("PRAGMA table_info({})", table));
  if (!rows) return fail(rows.error());
  // SQLite compares column names without regard to case. If "Stock" were not recognised as
  // "stock", the ALTER that follows would fail on a duplicate name.
  std::string wanted = text::toLower(text::trim(column));
  while (true) {
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) return false;
    // Field 1 is the column's name; field 0 is its position in the table.
    if (text::toLower(text::trim(rows->text(1))) == wanted) return true;
  }
}

// ADD COLUMN has no IF NOT EXISTS in SQLite and fails for a column that is there, so the table is
// asked first. This is what lets the migration run again on an upgraded file.
Result<void> addColumnIfMissing(sqlite::Database& db, std::string_view table,
                                const ColumnDefinition& column) {
  auto present = hasColumn(db, table, column.name);
  if (!present) return fail(present.error());
  if (*present) return {};
  auto altered = db.exec(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column.name, column.definition));
  if (!altered) return fail(altered.error());
  return {};
}

// Stops at the first failure. Columns added by then are found present on the next run and passed
// over. An expired deadline is returned as it is, while a failed column is named in the error.
Result<void> addMissingColumns(sqlite::Database& db, const clock::Deadline& deadline,
                               std::string_view table, std::span<const ColumnDefinition> columns) {
  for (const ColumnDefinition& column : columns) {
    if (auto ok = deadline.check(); !ok) return ok;
    if (auto added = addColumnIfMissing(db, table, column); !added) {
      return fail(added.error().wrap(fmt::format("catalog schema migration add {}", column.name)));
    }
  }
  return {};
}

Result<void> checkSchemaVersion(sqlite::Database& db) {
  std::string stored(text::trim(metaValue(db, "schema_version")));
  // A new file has no version yet, and metaValue gives an empty string for a missing key, so empty
  // passes.
  if (stored.empty()) return {};
  long long version = 0;
  // from_chars does not accept a leading plus, so one is stepped over: "+6" is read as 6.
  auto [end, ec] = std::from_chars(stored.data() + (stored.front() == '+'),
                                   stored.data() + stored.size(), version);
  // The number must take up the whole text: "6x" stops before the end and is refused, as is a
  // value too large for long long, which sets ec.
  if (ec != std::errc() || end != stored.data() + stored.size()) {
    return fail(fmt::format("invalid catalog schema_version {}", text::quote(stored)));
  }
  // Versions up to 6 pass, since the migration can bring older ones forward; 7 is refused, because
  // its layout is not known here.
  if (version > kSupportedVersion) {
    return fail(fmt::format("unsupported catalog schema_version={}", version));
  }
  return {};
}

// A file that holds tables of its own but not the catalog's key-value table, which every layout
// has had, is another program's database: no table of the catalog is made in it. A file without
// any table is a new catalog.
Result<void> checkIsCatalog(sqlite::Database& db, bool allowNew) {
  // The comparison gives 1 or 0 per table, so the sum tells whether catalog_meta is among them. A
  // sum over no rows is NULL, which COALESCE turns into 0 for an empty file.
  auto rows = db.query(
      "SELECT COUNT(*), COALESCE(SUM(name='catalog_meta'),0) FROM sqlite_master WHERE "
      "type='table'");
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  const bool anyTable = *found && rows->int64(0) > 0;
  const bool catalogTable = *found && rows->int64(1) > 0;
  // With counts 3 and 1 the file is a catalog. With 3 and 0 it belongs to something else and is
  // refused. With 0 and 0 it is accepted only if the caller is about to create the tables.
  if (catalogTable || (!anyTable && allowNew)) return {};
  return fail("not a catalog: no table catalog_meta", ErrorKind::damaged);
}

// The deadline is looked at before the statement, not while it runs, so one long statement can
// still end after it.
Result<void> exec(sqlite::Database& db, const clock::Deadline& deadline, std::string_view sql) {
  if (auto ok = deadline.check(); !ok) return ok;
  if (auto done = db.exec(sql); !done) return fail(done.error());
  return {};
}

// The version is written as the last step. A run that stops earlier leaves the old version in
// place, and the next open goes through the steps again and does what is still undone.
Result<void> migrateCatalog(sqlite::Database& db, const clock::Deadline& deadline) {
  if (auto ok = checkIsCatalog(db, true); !ok) return ok;
  for (std::string_view statement : kSchema) {
    if (auto ok = exec(db, deadline, statement); !ok) return ok;
  }
  if (auto ok = deadline.check(); !ok) return ok;
  // Comes before any existing row or column is changed, so a file of a later version is refused
  // with its data as it was.
  if (auto ok = checkSchemaVersion(db); !ok) return ok;
  // Gives products from a layout without product_revisions their entry there: a product at
  // revision 7 gets revision 7, an empty token and deleted 0. OR IGNORE leaves existing entries
  // alone, with their tokens and deletion marks.
  if (auto ok = exec(db, deadline,
                     "INSERT OR IGNORE INTO product_revisions(external_id,revision,change_token,"
                     "deleted) SELECT external_id,revision,'',0 FROM products");
      !ok) {
    return ok;
  }
  if (auto ok = addMissingColumns(db, deadline, "variants", kLaterVariantColumns); !ok) return ok;
  if (auto ok = addMissingColumns(db, deadline, "products", kLaterProductColumns); !ok) return ok;
  if (auto ok = deadline.check(); !ok) return ok;
  // Without a default, existing rows get NULL here, which stays distinct from both 0 and 1.
  if (auto added = addColumnIfMissing(db, "products", {"export_to_vexapost", "INTEGER"}); !added) {
    return fail(added.error().wrap("catalog schema migration publication flag"));
  }
  if (auto ok = deadline.check(); !ok) return ok;
  // Only a version that differs is written: a write at every open would leave pages in the
  // write-ahead log, which each reader's page fetch then searches until a checkpoint.
  auto written = db.exec(
      "INSERT INTO catalog_meta(key,value) VALUES('schema_version',?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value WHERE value<>excluded.value",
      kSchemaVersion);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<sqlite::Database> openCatalogDB(const std::string& path, Layout layout, Access access,
                                       std::function<bool()> keepRunning) {
  // Opening may wait on other processes' locks (busy timeout); the whole of it stays bounded.
  const clock::Deadline deadline(clock::systemClock(), kOpenDeadline);
  // Access::existing can write but must not create the file. A read-only open needs no such flag,
  // since SQLite creates nothing for it.
  auto db = sqlite::Database::open(path, {.readOnly = access == Access::readOnly,
                                          .existingOnly = access == Access::existing,
                                          .keepRunning = std::move(keepRunning)});
  if (!db) return fail(db.error());
  // Writes touch pages all over a large catalog (keys arrive in no useful order); a page cache
  // of up to 64 MiB keeps a delta, a price-type pass or a snapshot page from going back to the
  // file for every page. The cache grows only as far as the file needs it. A large write (a
  // price-type pass rewrites every variant) leaves a log as large; once the log starts over, it
  // is cut back to the size of a few ordinary writes.
  for (std::string_view pragma : {kPageCachePragma, kLogSizePragma}) {
    // Both settings belong to the connection and not to the file, so each open has to make them
    // again.
    if (auto set = db->exec(pragma); !set) {
      (void)db->close();
      return fail(set.error());
    }
  }
  if (layout == Layout::asOpenedBefore) return std::move(*db);
  // The lambda turns both ways into one result, so a single block below closes the database for
  // any failure.
  Result<void> migrated = [&]() -> Result<void> {
    if (layout == Layout::upgrade) return migrateCatalog(*db, deadline);
    if (auto ok = checkIsCatalog(*db, false); !ok) return ok;
    return checkSchemaVersion(*db);
  }();
  // The result of closing is dropped on purpose, so that the caller gets the error that made the
  // layout unusable.
  if (!migrated) {
    (void)db->close();
    return fail(migrated.error());
  }
  // The database sits inside the Result, where a plain return would ask for a copy, so it is moved
  // out.
  return std::move(*db);
}

// The argument 1 ends the check at the first problem found. SQLite answers with the single row
// "ok" when there is none. A problem it reports is returned as damaged, while a query that fails
// keeps its own error, so a passing read failure need not look like damage.
Result<void> quickCheck(sqlite::Database& db) {
  auto rows = db.query("PRAGMA quick_check(1)");
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  if (!*found || rows->text(0) == "ok") return {};
  return fail(fmt::format("quick_check: {}", rows->text(0)), ErrorKind::damaged);
}

// For use before a bulk load. Queries still give the same rows without these indexes, only more
// slowly, and the primary keys stay to reject duplicates. An index that is already gone is no
// error.
Result<void> dropReaderIndexes(sqlite::Database& db) {
  for (const ReaderIndex& index : kReaderIndexes) {
    auto dropped = db.exec(fmt::format("DROP INDEX IF EXISTS {}", index.name));
    if (!dropped) return fail(dropped.error());
  }
  return {};
}

// The counterpart of dropReaderIndexes, for when the rows are in. Indexes that exist are left
// alone, so a call that failed half way can be repeated.
Result<void> createReaderIndexes(sqlite::Database& db) {
  for (const ReaderIndex& index : kReaderIndexes) {
    if (auto created = db.exec(index.create); !created) return fail(created.error());
  }
  return {};
}

// A missing key, a failed query and a stored empty value all give an empty string, so a caller
// that must tell them apart needs its own query.
std::string metaValue(sqlite::Database& db, std::string_view key) {
  auto rows = db.query("SELECT value FROM catalog_meta WHERE key=?", key);
  if (!rows) return "";
  auto more = rows->next();
  if (!more || !*more) return "";
  return rows->string(0);
}

// Replaces the row even when the value is the same, unlike the version write in migrateCatalog, so
// each call costs a write.
Result<void> setMeta(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto written = db.exec("INSERT OR REPLACE INTO catalog_meta(key,value) VALUES(?,?)", key, value);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace scanlume::catalogdb
