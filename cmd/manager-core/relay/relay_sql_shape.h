#pragma once

// The shape of relay SQL, read with PostgreSQL 15's own grammar (internal/pgparse) before the
// statement reaches the server: one query that reads. Which functions it calls is the server's
// analysis to say (relay_sql_analysis.h).

#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::managercore {

// True for one SELECT (or WITH ... SELECT) that neither writes its rows into a new table
// (SELECT ... INTO) nor locks rows (FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE, FOR KEY SHARE),
// at any level. The parser's error where the grammar cannot read the text to its end.
Result<bool> isOneReadingQuery(std::string_view sql);

}  // namespace scanlume::managercore
