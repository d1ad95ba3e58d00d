// The DataHub status, backup settings and results, and the catalog upload state (manager_meta).

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;

// Each value divides 24, so runs at these intervals fall on the same hours each day.
// SetBackupConfig() turns other values, such as 5, into 1.
constexpr std::array kBackupIntervals = {1, 2, 4, 6, 12, 24};

// Sizes come from the file system's records only: opening and closing a database file outside
// SQLite would drop this process's SQLite locks on it.
std::int64_t fileSize(const std::string& path) {
  struct stat info {};
  // A missing file counts as 0 bytes rather than as an error, so the status can still be shown.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_size;
}

// Adds up everything below the folder except directories themselves. lstat counts a symbolic link
// as the link, not its target. A missing folder gives 0, and a walk that fails half way gives the
// sum so far.
std::int64_t dirSize(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) total += info.st_size;
  }
  return total;
}

// Figures of the DataHub catalog over a connection of their own that never writes; anything
// missing (file, tables, keys) reads as empty or zero. A missing file stays missing: only the
// catalog's own open decides which file is live (it may yet put the one a cut swap kept back).
CatalogStats catalogStats(const std::string& path) {
  CatalogStats stats;
  auto db = sqlite::Database::open(path, {.applyPragmas = false, .readOnly = true});
  if (!db) return stats;
  // Tells SQLite to refuse data changes on this connection, on top of the read-only open.
  db->exec("PRAGMA query_only=ON");
  // The result of readFirstRow is ignored on purpose of the lookup: a failed query or a missing
  // key both leave value empty.
  const auto meta = [&](std::string_view key) {
    std::string value;
    readFirstRow(db->query("SELECT value FROM catalog_meta WHERE key=?", key),
                 [&](const sqlite::Rows& row) { value = row.string(0); });
    return value;
  };
  stats.ready = meta("ready") == "1";
  stats.source = meta("source");
  stats.configuration = meta("configuration");
  stats.lastFullSyncAt = meta("last_full_sync_at");
  stats.lastDeltaSyncAt = meta("last_delta_sync_at");
  stats.lastSuccessfulSyncAt = meta("last_successful_sync_at");
  stats.lastError = meta("last_error");
  // Text that is no whole number becomes 0: "17" gives 17, "x" gives 0.
  stats.snapshotRevision = parseDecimal(meta("snapshot_revision"));
  stats.currentRevision = parseDecimal(meta("current_revision"));
  // The counts are separate queries with no transaction begun around them, so a sync running
  // meanwhile can make them differ by a moment. A missing table zeroes only its own count.
  stats.productCount = countOrZero(*db, "SELECT COUNT(*) FROM products");
  stats.barcodeCount = countOrZero(*db, "SELECT COUNT(*) FROM barcodes");
  stats.variantCount = countOrZero(*db, "SELECT COUNT(*) FROM variants");
  stats.stockCount = countOrZero(*db, "SELECT COUNT(*) FROM variant_stocks");
  stats.priceCount = countOrZero(*db, "SELECT COUNT(*) FROM variant_prices");
  stats.packageCount = countOrZero(*db, "SELECT COUNT(*) FROM variant_packages");
  stats.imageCount = countOrZero(*db, "SELECT COUNT(*) FROM product_images");
  stats.attributeCount = countOrZero(*db, "SELECT COUNT(*) FROM product_attributes") +
                         countOrZero(*db, "SELECT COUNT(*) FROM variant_attributes");
  return stats;
}

// A copy of the database at target, made by the library so that it is consistent.
Result<void> vacuumDatabase(sqlite::Database& db, const std::string& target) {
  // VACUUM INTO refuses a target that already has content, so an old copy must go first. Its -wal
  // and -shm files go too, as SQLite could otherwise pair them with the new database. Removing a
  // file that is not there is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code error;
    fs::remove(target + suffix, error);
    if (error) return fail(Error(error.message()).wrap("remove " + target + suffix));
  }
  // The target is bound as a value: no path can change what the statement does.
  auto copied = db.exec("VACUUM INTO ?", target);
  if (!copied) return fail(copied.error());
  return {};
}

}  // namespace

// The return type is qualified because inside ManagerStore the plain name means this method, not
// the struct. Two settings live in manager_meta and the rest in the backup_config row; all are
// read under one lock.
Result<managerstore::BackupConfig> ManagerStore::BackupConfig() {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  managerstore::BackupConfig config;
  auto found = readFirstRow(
      (*db)->query("SELECT external_path,enabled,keep_hourly,keep_daily,updated_at FROM "
                   "backup_config WHERE id=1"),
      [&](const sqlite::Rows& row) {
        config.externalPath = row.string(0);
        config.enabled = row.int64(1) != 0;
        config.keepHourly = row.int64(2);
        config.keepDaily = row.int64(3);
        config.updatedAt = row.int64(4);
      });
  if (!found) return fail(found.error());
  // The row is required, so its absence is an error, whereas missing manager_meta entries fall
  // back to defaults.
  if (!*found) return rowMissing("backup_config");
  if (config.keepHourly < 1) config.keepHourly = 24;
  if (config.keepDaily < 1) config.keepDaily = 7;
  // Missing or non-numeric text parses to 0 and is raised to 1, as are negative numbers. This text
  // is not trimmed first, so " 6" also ends as 1.
  config.intervalHours =
      std::max<std::int64_t>(parseDecimal(managerMeta("backup_interval_hours")), 1);
  const std::string dailyHour(text::trim(managerMeta("backup_daily_hour")));
  // Empty is tested before parsing because a parsed 0 is the valid hour 0. Hence no value gives 2,
  // "0" gives 0, "noon" parses to 0 and stays 0, and "24" is out of range and gives 2.
  config.dailyHour = dailyHour.empty() ? 2 : parseDecimal(dailyHour);
  if (config.dailyHour < 0 || config.dailyHour > 23) config.dailyHour = 2;
  return config;
}

// Replaces unusable numbers with defaults instead of refusing them, then returns the update time
// it stored. A caller that needs the settings as kept should read them back with BackupConfig().
Result<std::int64_t> ManagerStore::SetBackupConfig(std::string_view externalPath, bool enabled,
                                                   std::int64_t keepHourly, std::int64_t keepDaily,
                                                   std::int64_t intervalHours,
                                                   std::int64_t dailyHour) {
  if (keepHourly <= 0) keepHourly = 24;
  if (keepDaily <= 0) keepDaily = 7;
  if (std::find(kBackupIntervals.begin(), kBackupIntervals.end(), intervalHours) ==
      kBackupIntervals.end()) {
    intervalHours = 1;
  }
  if (dailyHour < 0 || dailyHour > 23) dailyHour = 2;

  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  const std::int64_t updatedAt = now();
  auto updated = (*db)->exec(
      "UPDATE backup_config SET external_path=?,enabled=?,keep_hourly=?,keep_daily=?,updated_at=? "
      "WHERE id=1",
      text::trim(externalPath), enabled, keepHourly, keepDaily, updatedAt);
  if (!updated) return fail(updated.error());
  // Best effort, as separate writes: the row above is what counts.
  setManagerMeta("backup_interval_hours", std::to_string(intervalHours));
  setManagerMeta("backup_daily_hour", std::to_string(dailyHour));
  return updatedAt;
}

// Called with the outcome of a backup. A failure writes only the error text, so the time and
// folder of the last good backup survive it; a success writes both and clears the error. Nothing
// is reported back to the caller.
void ManagerStore::recordBackupResult(std::string_view folder,
                                      const std::optional<Error>& failure) {
  sync::Lock lock(managerMu_);
  // Tests the handle itself instead of calling managerDb(), so without an open manager database
  // the result is simply dropped.
  if (!managerDB_) return;
  if (failure) {
    setManagerMeta("last_backup_error", cutError(failure->message));
    return;
  }
  setManagerMeta("last_backup_at", std::to_string(now()));
  setManagerMeta("last_backup_path", folder);
  setManagerMeta("last_backup_error", "");
}

// Each database has its own mutex, and the copy is made with only the matching one held: copying
// the queue does not block work on the manager database, but queue operations that take queueMu_
// wait until it ends.
Result<void> ManagerStore::vacuumInto(DatabaseFile file, const std::string& target) {
  if (file == DatabaseFile::Manager) {
    sync::Lock lock(managerMu_);
    auto db = managerDb();
    if (!db) return fail(db.error());
    return vacuumDatabase(**db, target);
  }
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  return vacuumDatabase(**db, target);
}

// Reads all seven values under one lock. With no open manager database it returns an empty record,
// which looks the same as one never written.
managerstore::ServerCatalogStatus ManagerStore::ServerCatalogStatus() {
  sync::Lock lock(managerMu_);
  if (!managerDB_) return {};
  return {.state = managerMeta("server_catalog_state"),
          .lastMode = managerMeta("server_catalog_last_mode"),
          .lastRevision = parseDecimal(managerMeta("server_catalog_last_revision")),
          .lastSuccessAt = managerMeta("server_catalog_last_success_at"),
          .lastAttemptAt = managerMeta("server_catalog_last_attempt_at"),
          .lastError = managerMeta("server_catalog_last_error"),
          .pendingJobs = parseDecimal(managerMeta("server_catalog_pending_jobs"))};
}

Result<void> ManagerStore::SetServerCatalogStatus(const managerstore::ServerCatalogStatus& status) {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  // These strings need names of their own: values holds only views, and a temporary would be gone
  // before the loop reads it.
  const std::string revision = std::to_string(status.lastRevision);
  const std::string pendingJobs = std::to_string(status.pendingJobs);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"server_catalog_state", status.state},
      {"server_catalog_last_mode", status.lastMode},
      {"server_catalog_last_revision", revision},
      {"server_catalog_last_success_at", status.lastSuccessAt},
      {"server_catalog_last_attempt_at", status.lastAttemptAt},
      {"server_catalog_last_error", cutError(status.lastError)},
      {"server_catalog_pending_jobs", pendingJobs},
  };
  // Readers see all seven old values or all seven new ones.
  for (const auto& [key, value] : values) {
    // Creates a key on first use and overwrites it afterwards, so no setup step has to add these
    // rows.
    auto written =
        tx->exec("INSERT OR REPLACE INTO manager_meta(key,value) VALUES(?,?)", key, value);
    if (!written) return fail(written.error());
  }
  return tx->commit();
}

// Fails only when the source or the client list cannot be read; other readings fall back to
// defaults, empty text or 0. No lock is held across the whole call, because the methods it uses
// take their own, so values may change between readings.
Result<managerstore::Status> ManagerStore::Status(std::optional<CatalogStats> catalog) {
  // Calls the ManagerStore method of that name, which returns a Result; it does not construct the
  // struct.
  auto source = SourceProfile();
  if (!source) return fail(source.error());
  auto clients = GatewayClients();
  if (!clients) return fail(clients.error());
  managerstore::Status status;
  status.source = std::move(*source);
  status.clients = std::move(*clients);
  status.pairing = PairingState().value_or(managerstore::PairingState{});
  status.backup = BackupConfig().value_or(managerstore::BackupConfig{});
  {
    // The lock is confined to this block because ServerCatalogStatus(), called further down, takes
    // managerMu_ itself, and the folder walk for image sizes should not hold up other users.
    sync::Lock lock(managerMu_);
    if (managerDB_) {
      status.lastBackupAt = parseDecimal(managerMeta("last_backup_at"));
      status.lastBackupPath = managerMeta("last_backup_path");
      status.lastBackupError = managerMeta("last_backup_error");
    }
  }
  status.hubDir = hubDir_;
  status.managerDb = managerPath_;
  status.queueDb = queuePath_;
  status.catalogDb = catalogPath_;
  status.imageCache = imageDir_;
  status.recoveryDir = recoveryDir_;
  status.managerBytes = fileSize(managerPath_);
  status.queueBytes = fileSize(queuePath_);
  status.catalogBytes = fileSize(catalogPath_);
  status.imagesBytes = dirSize(imageDir_);
  status.queue = QueueStatus();
  // Figures handed in by the caller are used as they are; only without them is the catalog file
  // opened and counted.
  status.catalog = catalog ? std::move(*catalog) : catalogStats(catalogPath_);
  status.serverCatalog = ServerCatalogStatus();
  return status;
}

}  // namespace scanlume::managerstore
