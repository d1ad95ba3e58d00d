#include "internal/catalogdb/row_counts.h"

#include <fmt/format.h>

#include "internal/catalogdb/store_internal.h"

namespace scanlume::catalogdb {
namespace {

// Each counted table with the column of temp.row_counts that counts its rows.
struct Counted {
  std::string_view table;
  std::string_view column;
};
constexpr Counted kCounted[] = {
    {"products", "products"},
    {"barcodes", "barcodes"},
    {"variants", "variants"},
    {"variant_stocks", "stocks"},
    {"variant_prices", "prices"},
    {"variant_packages", "packages"},
    {"product_images", "images"},
    {"product_attributes", "attributes"},
    {"variant_attributes", "attributes"},
};

constexpr std::string_view kColumns =
    "products,barcodes,variants,stocks,prices,packages,images,attributes";

RowCounts countsOf(const sqlite::Rows& row) {
  return {.products = row.int64(0),
          .barcodes = row.int64(1),
          .variants = row.int64(2),
          .stocks = row.int64(3),
          .prices = row.int64(4),
          .packages = row.int64(5),
          .images = row.int64(6),
          .attributes = row.int64(7)};
}

Result<RowCounts> firstRowCounts(Result<sqlite::Rows> rows) {
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  if (!*found) return fail("row counts are not known");
  return countsOf(*rows);
}

}  // namespace

Result<void> watchRowCounts(sqlite::Database& writer) {
  // Rows that INSERT OR REPLACE pushes out (a barcode moving to another variant, a stock
  // sent twice) fire the delete triggers only with this; cascades from a deleted product or
  // variant fire them anyway.
  if (auto ok = succeeded(writer.exec("PRAGMA recursive_triggers=ON")); !ok) return ok;
  auto created = writer.exec(fmt::format(
      "CREATE TEMP TABLE IF NOT EXISTS row_counts(id INTEGER PRIMARY KEY CHECK(id=1),{})",
      kColumns));
  if (auto ok = succeeded(created); !ok) return ok;
  for (const Counted& counted : kCounted) {
    for (auto [event, change] : {std::pair{"INSERT", "+1"}, std::pair{"DELETE", "-1"}}) {
      auto trigger = writer.exec(
          fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS count_{0}_{1} AFTER {1} ON main.{0} "
                      "BEGIN UPDATE row_counts SET {2}={2}{3}; END",
                      counted.table, event, counted.column, change));
      if (auto ok = succeeded(trigger); !ok) return ok;
    }
  }
  return {};
}

Result<RowCounts> countRows(sqlite::Database& db) {
  return firstRowCounts(db.query(
      "SELECT (SELECT COUNT(*) FROM products),(SELECT COUNT(*) FROM barcodes),"
      "(SELECT COUNT(*) FROM variants),(SELECT COUNT(*) FROM variant_stocks),"
      "(SELECT COUNT(*) FROM variant_prices),(SELECT COUNT(*) FROM variant_packages),"
      "(SELECT COUNT(*) FROM product_images),"
      "(SELECT COUNT(*) FROM product_attributes)+(SELECT COUNT(*) FROM variant_attributes)"));
}

Result<void> seedRowCounts(sqlite::Database& writer, const RowCounts& counts) {
  // One statement on the temporary schema alone: it takes no lock of the file.
  return succeeded(writer.exec(
      fmt::format("INSERT OR REPLACE INTO temp.row_counts(id,{}) VALUES(1,?,?,?,?,?,?,?,?)",
                  kColumns),
      counts.products, counts.barcodes, counts.variants, counts.stocks, counts.prices,
      counts.packages, counts.images, counts.attributes));
}

Result<RowCounts> readRowCounts(sqlite::Database& writer) {
  return firstRowCounts(writer.query(fmt::format("SELECT {} FROM temp.row_counts", kColumns)));
}

}  // namespace scanlume::catalogdb
