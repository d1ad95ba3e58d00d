#pragma once

#include <string_view>

#include "internal/api2/records.h"
#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::catalogdb {

// The only place an item record becomes catalog rows: the product's old rows go (cascading to
// its children), its revision is recorded, and unless it is deleted its rows are written anew.
// Runs inside the transaction the caller has open on db and never ends it; the first failure is
// returned and the caller rolls back. updatedAt is the time of writing as stored text.
Result<void> writeProduct(sqlite::Database& db, const api2::Product& product,
                          std::string_view updatedAt);

}  // namespace scanlume::catalogdb
