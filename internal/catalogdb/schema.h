#pragma once

// The catalog file layout (schema version 6) and the one way a catalog file is opened.

#include <chrono>
#include <functional>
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

// What an open does with the file's layout: bring it up to date (the owner's open of a file);
// only refuse a file that is not a catalog or holds a stored version this release does not know
// (a finished snapshot, a file about to be put back, another process's open); or take it as it
// is, for a file this process opened with upgrade moments before and that nothing has written
// since (a snapshot file about to go live, or the live file being put back). Bringing a large
// catalog up to date reads every product. A file that holds tables but not a catalog's is
// refused with ErrorKind::damaged whatever the layout asks, before anything is written into it.
enum class Layout { upgrade, checkVersion, asOpenedBefore };

// How the file itself is opened: created when missing (only the owner of the live file, and a
// snapshot's private file), opened for writing only when it exists, or for reading only.
enum class Access { create, existing, readOnly };

// Opens one catalog file with the store pragmas and, with Layout::upgrade, brings its schema up
// to version 6; the pragmas and the migration share one 10-second deadline. Nothing stays open
// on failure. `keepRunning` is the connection's say on its statements going on (see
// sqlite::OpenOptions).
Result<sqlite::Database> openCatalogDB(const std::string& path, Layout layout = Layout::upgrade,
                                       Access access = Access::create,
                                       std::function<bool()> keepRunning = {});

// Whether the open file passes SQLite's quick check of its pages; the first problem found
// otherwise (ErrorKind::damaged).
Result<void> quickCheck(sqlite::Database& db);

// The indexes only readers use, dropped while a private file is filled and created again
// before it goes live, so the finished file has the full layout.
Result<void> dropReaderIndexes(sqlite::Database& db);
Result<void> createReaderIndexes(sqlite::Database& db);

// The catalog_meta value of key; "" when it is missing or cannot be read.
std::string metaValue(sqlite::Database& db, std::string_view key);
Result<void> setMeta(sqlite::Database& db, std::string_view key, std::string_view value);

}  // namespace scanlume::catalogdb
