#pragma once

#include <array>
#include <span>
#include <string_view>

#include "internal/api2/records.h"
#include "internal/catalogdb/catalog_tables.h"
#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::catalogdb {

// Where the writer's rows go.
class ProductRows {
 public:
  virtual ~ProductRows() = default;
  // The product's rows written before go, its children with them.
  virtual Result<void> remove(std::string_view externalId) = 0;
  // One row, every column of the table's layout in order.
  virtual Result<void> insert(CatalogTable table, std::span<const sqlite::Arg> values) = 0;

  template <class... Args>
  Result<void> add(CatalogTable table, const Args&... args) {
    const std::array<sqlite::Arg, sizeof...(Args)> values{sqlite::toArg(args)...};
    return insert(table, values);
  }
};

// Into the catalog's own tables, with their keys and cascades.
class CatalogRows final : public ProductRows {
 public:
  explicit CatalogRows(sqlite::Database& db);
  Result<void> remove(std::string_view externalId) override;
  Result<void> insert(CatalogTable table, std::span<const sqlite::Arg> values) override;

 private:
  sqlite::Database& db_;
};

// The only place an item record becomes catalog rows: the product's old rows go (cascading to
// its children), its revision is recorded, and unless it is deleted its rows are written anew.
// Runs inside the transaction the caller has open and never ends it; the first failure is
// returned and the caller rolls back. updatedAt is the time of writing as stored text.
Result<void> writeProduct(ProductRows& rows, const api2::Product& product,
                          std::string_view updatedAt);
// Into db's own tables.
Result<void> writeProduct(sqlite::Database& db, const api2::Product& product,
                          std::string_view updatedAt);

}  // namespace scanlume::catalogdb
