/*
 * Opens, sets up and closes the SQLite files a store keeps under its data folder, and holds
 * helpers for paths, names, keys and numbers. OpenManagerStore() makes the folders, opens the
 * manager database and then the queue database, and runs each one's schema on every open, so the
 * statements must bear repeating. Each database sits in an optional guarded by its own mutex;
 * Close() empties both, and from then on managerDb() and queueDb() return an error instead of a
 * pointer. Sends left half done by an earlier run are put back to pending before the store is
 * handed out.
 */
#include <charconv>
#include <filesystem>
#include <map>

#include "internal/clock/deadline.h"
#include "internal/clock/unix_time.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;

// Joins by text alone: the folder need not exist and symbolic links are not resolved. "/data/./x"
// with DataHub and queue.db gives "/data/x/DataHub/queue.db". The names must stay relative, since
// appending an absolute one would replace the data folder.
std::string hubPath(std::string_view dataDir, std::initializer_list<const char*> names) {
  fs::path path(dataDir);
  for (const char* name : names) path /= name;
  return path.lexically_normal().string();
}

// Runs from top to bottom on every open. IF NOT EXISTS leaves an existing table as it is, so a
// column added to this text does not reach a file that already has the table. CHECK(id=1) limits a
// table to a single row; OR IGNORE creates that row once and keeps later edits, while OR REPLACE
// rewrites schema_version each time. The adjacent literals of a statement join into one string, so
// a comma inside it would cut it in two.
constexpr const char* kManagerSchema[] = {
    "CREATE TABLE IF NOT EXISTS manager_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS source_profile("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "provider TEXT NOT NULL DEFAULT '',"
    "adapter TEXT NOT NULL DEFAULT '',"
    "configuration TEXT NOT NULL DEFAULT '',"
    "client_id TEXT NOT NULL DEFAULT '',"
    "label TEXT NOT NULL DEFAULT '',"
    "status TEXT NOT NULL DEFAULT 'not_configured',"
    "source_revision INTEGER NOT NULL DEFAULT 0,"
    "paired_at INTEGER NOT NULL DEFAULT 0,"
    "last_seen_at INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS pairing_window("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "code_hash TEXT NOT NULL DEFAULT '',"
    "expires_at INTEGER NOT NULL DEFAULT 0,"
    "created_at INTEGER NOT NULL DEFAULT 0,"
    "used_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS gateway_clients("
    "client_id TEXT PRIMARY KEY,"
    "provider TEXT NOT NULL DEFAULT '',"
    "configuration TEXT NOT NULL DEFAULT '',"
    "label TEXT NOT NULL DEFAULT '',"
    "token_hash TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "last_seen_at INTEGER NOT NULL DEFAULT 0,"
    "revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS backup_config("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "external_path TEXT NOT NULL DEFAULT '',"
    "enabled INTEGER NOT NULL DEFAULT 0,"
    "keep_hourly INTEGER NOT NULL DEFAULT 24,"
    "keep_daily INTEGER NOT NULL DEFAULT 7,"
    "updated_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS source_field_mappings("
    "id TEXT PRIMARY KEY,"
    "label TEXT NOT NULL DEFAULT '',"
    "scope TEXT NOT NULL DEFAULT 'product',"
    "source_kind TEXT NOT NULL DEFAULT 'product_requisite',"
    "source_name TEXT NOT NULL DEFAULT '',"
    "value_field TEXT NOT NULL DEFAULT '',"
    "relation_field TEXT NOT NULL DEFAULT '',"
    "target_key TEXT NOT NULL DEFAULT '',"
    "enabled INTEGER NOT NULL DEFAULT 1,"
    "config_json TEXT NOT NULL DEFAULT '',"
    "updated_at INTEGER NOT NULL DEFAULT 0)",
    "INSERT OR IGNORE INTO source_profile(id,status,updated_at) VALUES(1,'not_configured',0)",
    "INSERT OR IGNORE INTO pairing_window(id) VALUES(1)",
    "INSERT OR IGNORE INTO backup_config(id,keep_hourly,keep_daily) VALUES(1,24,7)",
    "INSERT OR REPLACE INTO manager_meta(key,value) VALUES('schema_version','2')",
};

// An index must follow the table it names. The UNIQUE operation_key lets outbox and inbox each
// hold an operation once, whatever id the row carries, and operation_recovery uses the same kind
// of key as its primary key.
constexpr const char* kQueueSchema[] = {
    "CREATE TABLE IF NOT EXISTS queue_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS outbox("
    "id TEXT PRIMARY KEY,"
    "topic TEXT NOT NULL,"
    "operation_key TEXT NOT NULL UNIQUE,"
    "payload TEXT NOT NULL,"
    "state TEXT NOT NULL DEFAULT 'pending',"
    "attempts INTEGER NOT NULL DEFAULT 0,"
    "available_at INTEGER NOT NULL DEFAULT 0,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL,"
    "last_error TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS idx_outbox_state_available ON outbox(state, available_at, "
    "created_at)",
    "CREATE TABLE IF NOT EXISTS operation_recovery("
    "operation_key TEXT PRIMARY KEY,"
    "kind TEXT NOT NULL,"
    "state TEXT NOT NULL,"
    "request_json TEXT NOT NULL DEFAULT '',"
    "response_json TEXT NOT NULL DEFAULT '',"
    "last_error TEXT NOT NULL DEFAULT '',"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_operation_recovery_state ON operation_recovery(state, "
    "updated_at)",
    "CREATE TABLE IF NOT EXISTS inbox("
    "id TEXT PRIMARY KEY,"
    "topic TEXT NOT NULL,"
    "operation_key TEXT NOT NULL UNIQUE,"
    "payload TEXT NOT NULL,"
    "state TEXT NOT NULL DEFAULT 'pending',"
    "claimed_by TEXT NOT NULL DEFAULT '',"
    "claim_expires_at INTEGER NOT NULL DEFAULT 0,"
    "attempts INTEGER NOT NULL DEFAULT 0,"
    "result_json TEXT NOT NULL DEFAULT '',"
    "last_error TEXT NOT NULL DEFAULT '',"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_inbox_state_topic ON inbox(topic, state, claim_expires_at, "
    "created_at)",
    "INSERT OR REPLACE INTO queue_meta(key,value) VALUES('schema_version','2')",
};

// Each set-up sequence (a file's pragmas, a file's schema) must end within this; a file held by
// another program's lock may keep each statement waiting for the busy time-out.
constexpr auto kSetUpDeadline = std::chrono::seconds(10);

// Each statement on its own, no transaction; the first failure, or the deadline, stops.
Result<void> runAll(sqlite::Database& db, std::span<const char* const> statements,
                    const clock::Deadline& deadline) {
  for (const char* sql : statements) {
    // The time is looked at between statements, so one that has begun runs to its end, and the
    // time taken by the last one goes unnoticed here. Statements already done stay in the file
    // when this stops; the next open repeats them without harm.
    if (auto left = deadline.check(); !left) return left;
    if (auto done = db.exec(sql); !done) return fail(done.error());
  }
  return {};
}

// Opens the file with the pragmas every shared database runs with, within the deadline.
Result<sqlite::Database> openStoreDB(const std::string& path, clock::Clock& clock) {
  const clock::Deadline deadline(clock, kSetUpDeadline);
  auto db = sqlite::Database::open(path);
  if (!db) return fail(db.error());
  // An open that succeeds too late still counts as a failure. The connection is closed first, and
  // the result of that close is dropped because the deadline is the error to report.
  if (auto left = deadline.check(); !left) {
    (void)db->close();
    return fail(left.error());
  }
  return db;
}

}  // namespace

std::string ManagerDBPath(std::string_view dataDir) {
  return hubPath(dataDir, {"DataHub", "manager.db"});
}
std::string QueueDBPath(std::string_view dataDir) {
  return hubPath(dataDir, {"DataHub", "queue.db"});
}
std::string CatalogDBPath(std::string_view dataDir) {
  return hubPath(dataDir, {"DataHub", "catalog.db"});
}
std::string ImagesDir(std::string_view dataDir) {
  return hubPath(dataDir, {"DataHub", "images"});
}

// Lower-cases and trims before the lookup, so the keys must be written in lower case to be found.
// The first two keys look alike but differ in their last letter, Latin in one and Cyrillic in the
// other. A name not in the table comes back cleaned but otherwise unchanged: " Moysklad " gives
// "moysklad".
std::string NormalizeProvider(std::string_view provider) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"1c", "onec"},           {"1с", "onec"},         {"onec", "onec"},
      {"saby", "saby"},         {"саби", "saby"},       {"сбис", "saby"},
      {"other", "custom"},      {"custom", "custom"},   {"другая", "custom"},
      {"legacy", "legacy"},     {"shtrihm", "shtrihm"}, {"shtrih-m", "shtrihm"},
      {"shtrihm52", "shtrihm"}, {"штрих-м", "shtrihm"},
  };
  std::string name = text::toLower(text::trim(provider));
  if (auto found = kNames.find(name); found != kNames.end()) return found->second;
  return name;
}

// Works as NormalizeProvider() does, with its own table. Here "other" has no entry and stays
// "other", whereas as a provider it becomes "custom".
std::string NormalizeAdapter(std::string_view adapter) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"pg", "legacy_pg"},
      {"postgres", "legacy_pg"},
      {"legacy_pg", "legacy_pg"},
      {"ws", "legacy_http"},
      {"http", "legacy_http"},
      {"legacy_http", "legacy_http"},
      {"api", "native_api"},
      {"native_api", "native_api"},
      {"local", "local_catalog"},
      {"local_catalog", "local_catalog"},
      {"gateway", "store_gateway"},
      {"store_gateway", "store_gateway"},
      {"manager_gateway", "store_gateway"},
  };
  std::string name = text::toLower(text::trim(adapter));
  if (auto found = kNames.find(name); found != kNames.end()) return found->second;
  return name;
}

// The same text and bytes give the same key, and spaces around the text do not count. The line
// break keeps neighbouring splits apart: "ab" with "c" hashes differently from "a" with "bc".
std::string defaultOperationKey(std::string_view text, std::string_view bytes) {
  std::string input(text::trim(text));
  input += '\n';
  input += bytes;
  return crypto::sha256Hex(input);
}

std::int64_t parseDecimal(std::string_view text) {
  // from_chars accepts a leading minus but not a plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits 64 bits. An empty text, "12x", " 12" and an
  // overflowing value all give 0, which a caller cannot tell from a written "0".
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Only works out paths; folders and databases are made by OpenManagerStore(). The recovery folder
// lies beside DataHub, not in it.
ManagerStore::ManagerStore(std::string_view dataDir, clock::Clock& clock)
    : hubDir_(hubPath(dataDir, {"DataHub"})),
      managerPath_(ManagerDBPath(dataDir)),
      queuePath_(QueueDBPath(dataDir)),
      catalogPath_(CatalogDBPath(dataDir)),
      imageDir_(ImagesDir(dataDir)),
      recoveryDir_(hubPath(dataDir, {"recovery"})),
      clock_(clock) {}

ManagerStore::~ManagerStore() {
  // An error from closing is lost here; a caller that needs it calls Close() first, after which
  // this call finds nothing left to close.
  Close();
}

Result<std::unique_ptr<ManagerStore>> OpenManagerStore(std::string_view dataDir,
                                                       clock::Clock& clock) {
  dataDir = text::trim(dataDir);
  // Must come before the paths are built: an empty folder would make them relative, and DataHub
  // would appear in the current directory.
  if (dataDir.empty()) return fail("managerstore data dir is empty");
  std::unique_ptr<ManagerStore> store(new ManagerStore(dataDir, clock));
  // Mode 0700 gives access to the owner alone. The folders must exist before the databases are
  // opened, because SQLite creates a missing file but not its folder.
  for (const std::string* dir : {&store->hubDir_, &store->imageDir_, &store->recoveryDir_}) {
    if (auto made = files::ensureDir(*dir, 0700); !made) return fail(made.error());
  }
  // No one else sees the store yet: the locks cost nothing.
  sync::Lock managerLock(store->managerMu_);
  // Both locks are declared after the store, so a failed return releases them before the store is
  // destroyed. The order matters: the destructor runs Close(), which takes these same mutexes.
  sync::Lock queueLock(store->queueMu_);
  auto manager = openStoreDB(store->managerPath_, clock);
  if (!manager) return fail(manager.error());
  store->managerDB_.emplace(std::move(*manager));
  auto queue = openStoreDB(store->queuePath_, clock);
  if (!queue) return fail(queue.error());  // the store closes what it opened
  store->queueDB_.emplace(std::move(*queue));

  if (auto migrated = runAll(*store->managerDB_, kManagerSchema, {clock, kSetUpDeadline});
      !migrated) {
    return fail(migrated.error());
  }
  const clock::Deadline queueDeadline(clock, kSetUpDeadline);
  if (auto migrated = runAll(*store->queueDB_, kQueueSchema, queueDeadline); !migrated) {
    return fail(migrated.error());
  }
  // Covers the last schema statement, whose time runAll() does not look at.
  if (auto left = queueDeadline.check(); !left) return fail(left.error());
  // Sends cut short by a stop of either program go out again: delivery is at least once.
  if (auto returned = store->queueDB_->exec(
          "UPDATE outbox SET state='pending', updated_at=? WHERE state='sending'", store->now());
      !returned) {
    return fail(returned.error());
  }
  return store;
}

// Takes one mutex at a time, so it never waits for the queue while holding the manager. Both
// databases are closed even if the first fails, and the first error is the one returned. Each
// optional is emptied whatever its close reported, so a second call does nothing and succeeds.
Result<void> ManagerStore::Close() {
  Result<void> first;
  {
    sync::Lock lock(managerMu_);
    if (managerDB_) {
      first = managerDB_->close();
      managerDB_.reset();
    }
  }
  sync::Lock lock(queueMu_);
  if (queueDB_) {
    auto closed = queueDB_->close();
    if (first && !closed) first = closed;
    queueDB_.reset();
  }
  return first;
}

std::int64_t ManagerStore::now() const {
  return clock::unixSeconds(clock_.now());
}

// Only the upper end is limited; a negative span passes through and gives a time in the past. A
// hundred years is about 3.2e18 nanoseconds, while a signed 64-bit count ends near 9.2e18, which
// leaves room for the present time to be added.
std::int64_t ManagerStore::secondsFromNow(std::chrono::nanoseconds after) const {
  // Far beyond any schedule, and short of overflowing the clock's count.
  constexpr std::chrono::nanoseconds kFarFuture = std::chrono::years(100);
  return clock::unixSeconds(clock_.now() + std::min(after, kFarFuture));
}

// The pointer leads into the optional that Close() empties under managerMu_, so hold that mutex
// from this call until the last use of the pointer.
Result<sqlite::Database*> ManagerStore::managerDb() {
  if (!managerDB_) return fail("manager database is closed");
  return &*managerDB_;
}

// The same rule as for managerDb(), with queueMu_ as the mutex to hold.
Result<sqlite::Database*> ManagerStore::queueDb() {
  if (!queueDB_) return fail("queue database is closed");
  return &*queueDB_;
}

// The database must be open: unlike managerDb(), this does not check. A key without a row gives an
// empty string, just as a stored empty value does.
std::string ManagerStore::managerMeta(std::string_view key) {
  std::string value;
  readFirstRow(managerDB_->query("SELECT value FROM manager_meta WHERE key=?", key),
               [&](const sqlite::Rows& row) { value = row.string(0); });
  return value;
}

// Needs an open database, as managerMeta() does. An existing key has its value replaced.
Result<void> ManagerStore::setManagerMeta(std::string_view key, std::string_view value) {
  auto written =
      managerDB_->exec("INSERT OR REPLACE INTO manager_meta(key,value) VALUES(?,?)", key, value);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace scanlume::managerstore
