#pragma once

// The catalog's row counts kept as the file changes, so that a status costs the same at ten
// thousand products as at a million: counting a million products' rows takes a third of a
// second. The writer connection keeps them in a table of its own temporary schema, moved by
// triggers that live only in that connection (the file's layout does not change), inside each
// write's transaction: a rolled-back write leaves them as they were.

#include "internal/catalogdb/catalog_store.h"
#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::catalogdb {

// Sets up the counting on a writer connection; the counts stay unknown until seeded.
Result<void> watchRowCounts(sqlite::Database& writer);
// Counts every table of the file, in one read.
Result<RowCounts> countRows(sqlite::Database& db);
// Starts the writer's counts from these.
Result<void> seedRowCounts(sqlite::Database& writer, const RowCounts& counts);
// The writer's counts as its last committed write left them.
Result<RowCounts> readRowCounts(sqlite::Database& writer);

}  // namespace scanlume::catalogdb
