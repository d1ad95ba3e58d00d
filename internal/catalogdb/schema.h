#pragma once

// The catalog file layout (schema version 6) and the one way a catalog file is opened.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::catalogdb {

inline constexpr std::string_view kSchemaVersion = "6";
// How long an open of a catalog file may take, its pragmas and its migration together.
inline constexpr std::chrono::seconds kOpenDeadline{10};
// Every catalog connection's page cache, as PRAGMA cache_size takes it (KiB when negative).
inline constexpr std::string_view kPageCachePragma = "PRAGMA cache_size=-65536";
// What a catalog connection's write-ahead log is cut back to (bytes) when it starts over: the
// size the automatic checkpoint lets it reach (1000 pages of 4 KiB).
inline constexpr std::string_view kLogSizePragma = "PRAGMA journal_size_limit=4194304";

// What an open does with the file's layout: bring it up to date (every open of a file); only
// refuse a stored version this release does not know, for a file this process made with the
// current layout and filled itself (a finished snapshot, checked before it goes live); or take it
// as it is, for a file this process opened with upgrade moments before and that nothing has
// written since (a snapshot file about to go live, or the live file being put back). Bringing a
// large catalog up to date reads every product.
enum class Layout { upgrade, checkVersion, asOpenedBefore };

// Opens one catalog file with the store pragmas and, with Layout::upgrade, brings its schema up
// to version 6; the pragmas and the migration share one 10-second deadline. Nothing stays open
// on failure.
Result<sqlite::Database> openCatalogDB(const std::string& path, Layout layout = Layout::upgrade);

// The indexes only readers use, dropped while a private file is filled and created again
// before it goes live, so the finished file has the full layout.
Result<void> dropReaderIndexes(sqlite::Database& db);
Result<void> createReaderIndexes(sqlite::Database& db);

// The catalog_meta value of key; "" when it is missing or cannot be read.
std::string metaValue(sqlite::Database& db, std::string_view key);
Result<void> setMeta(sqlite::Database& db, std::string_view key, std::string_view value);

}  // namespace scanlume::catalogdb
