#include <mutex>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

// One row on the barcode's primary key; the photo comes from the product's first image by
// (sort_order, image_id), found once on idx_product_images_product_sort (which holds the row
// id) and then read by row id.
constexpr std::string_view kLookupQuery =
    "SELECT p.name, CASE WHEN v.unit<>'' THEN v.unit ELSE p.base_unit END, "
    "v.price_found, v.retail_price, v.second_price_found, v.second_price, v.stock_found, v.stock, "
    "i.sha256, i.mime "
    "FROM barcodes b "
    "JOIN products p ON p.external_id=b.external_id "
    "JOIN variants v ON v.external_id=b.external_id AND v.characteristic_id=b.characteristic_id "
    "LEFT JOIN product_images i ON i.rowid=(SELECT f.rowid FROM product_images f "
    "WHERE f.external_id=b.external_id ORDER BY f.sort_order, f.image_id LIMIT 1) "
    "WHERE b.barcode=? LIMIT 1";

constexpr std::string_view kReadyQuery = "SELECT value='1' FROM catalog_meta WHERE key='ready'";

// A reader's kept statement, compiled at its first use.
Result<sqlite::Statement*> kept(sqlite::Database& db, std::optional<sqlite::Statement>& statement,
                                std::string_view sql) {
  if (!statement) {
    auto prepared = db.prepare(sql);
    if (!prepared) return fail(prepared.error());
    statement = std::move(*prepared);
  }
  return &*statement;
}

// A value counts when its flag is set and the stored text is not blank; the text is returned
// as stored.
bool readValue(const sqlite::Rows& rows, int flagColumn, std::string& value) {
  if (rows.isNull(flagColumn) || rows.int64(flagColumn) == 0 || rows.isNull(flagColumn + 1)) {
    return false;
  }
  std::string_view stored = rows.text(flagColumn + 1);
  if (text::trim(stored).empty()) return false;
  value = std::string(stored);
  return true;
}

}  // namespace

Result<bool> CatalogStore::readsReady(Reader& reader) {
  auto statement = kept(reader.db, reader.readiness, kReadyQuery);
  if (!statement) return fail(statement.error());
  auto rows = (*statement)->query();
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  return *found && !rows->isNull(0) && rows->int64(0) != 0;
}

Result<LookupResult> CatalogStore::lookupOn(Reader& reader, std::string_view barcode) {
  // A catalog that is not ready answers like a miss.
  if (!reader.ready) return LookupResult{};
  auto statement = kept(reader.db, reader.lookup, kLookupQuery);
  if (!statement) return fail(statement.error());
  auto rows = (*statement)->query(barcode);
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  LookupResult result;
  if (!*found) return result;
  result.Found = true;
  result.Name = rows->string(0);
  result.Unit = rows->string(1);
  result.PriceFound = readValue(*rows, 2, result.RetailPrice);
  result.SecondPriceFound = readValue(*rows, 4, result.SecondPrice);
  result.StockFound = readValue(*rows, 6, result.Stock);
  if (!rows->isNull(8)) result.PhotoSHA256 = rows->string(8);
  if (!rows->isNull(9)) result.PhotoMIME = rows->string(9);
  return result;
}

Result<LookupResult> CatalogStore::Lookup(std::string_view barcode, WhileOpening whileOpening) {
  std::string_view trimmed = text::trim(barcode);
  if (trimmed.empty()) return LookupResult{};
  SharedHold lock(mu_);
  if (!db_ && !closed_ && whileOpening == WhileOpening::wait) {
    lock.unlock();
    waitForOpen();
    lock.lock();
  }
  if (!db_) return fail(std::string(kClosedError));
  auto reader = takeReader();
  if (!reader) return fail(noticeDamage(reader).error());
  Result<LookupResult> result = [&]() -> Result<LookupResult> {
    if (auto fresh = freshSnapshot(**reader); !fresh) return fail(fresh.error());
    return lookupOn(**reader, trimmed);
  }();
  // A failed read may have left what it read in the connection's page cache: the next lookup
  // reads through a fresh connection.
  if (result) {
    returnReader(std::move(*reader));
  } else {
    closeReader(**reader);
  }
  return noticeDamage(result);
}

}  // namespace scanlume::catalogdb
