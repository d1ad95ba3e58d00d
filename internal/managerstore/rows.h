#pragma once

// Small readers shared by the store's operations; private to this module.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::managerstore {

inline constexpr std::size_t kMaxStoredError = 2000;

// Stored error texts keep their first 2000 bytes.
inline std::string_view cutError(std::string_view text) {
  return text.substr(0, kMaxStoredError);
}

// Reads the first row of a query with `read`; false when there is none.
template <class Read>
Result<bool> readFirstRow(Result<sqlite::Rows> rows, Read&& read) {
  if (!rows) return fail(rows.error());
  auto more = rows->next();
  if (!more) return fail(more.error());
  if (!*more) return false;
  read(*rows);
  return true;
}

// The single integer of a COUNT query; 0 when it cannot be read.
inline std::int64_t countOrZero(sqlite::Database& db, std::string_view sql) {
  std::int64_t count = 0;
  readFirstRow(db.query(sql), [&](const sqlite::Rows& row) { count = row.int64(0); });
  return count;
}

inline std::unexpected<Error> rowMissing(std::string_view table) {
  return fail(std::string(table) + " row is missing");
}

// Decimal text as a whole number; 0 when the text is not one (an optional sign, then digits).
std::int64_t parseDecimal(std::string_view text);

}  // namespace scanlume::managerstore
