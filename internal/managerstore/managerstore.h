#pragma once

// The DataHub: DataHub/manager.db (bound source, pairing window, store-gateway clients, backup
// settings, field mappings, meta values) and DataHub/queue.db (outbox, inbox, recovery journal),
// shared by the connector and the manager core, each process with one connection per file.
// Everything both programs must agree on lives in the files, never in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/managerstore/records.h"
#include "internal/sqlitedriver/database.h"
#include "internal/sync/mutex.h"

namespace scanlume::managerstore {

// Paths below a data folder; no trimming, no file access.
std::string ManagerDBPath(std::string_view dataDir);
std::string QueueDBPath(std::string_view dataDir);
std::string CatalogDBPath(std::string_view dataDir);
std::string ImagesDir(std::string_view dataDir);

// The one mapping of source provider names ("1С" → onec, "ШТРИХ-М" → shtrihm, ...); other
// names come back trimmed and lower-cased.
std::string NormalizeProvider(std::string_view provider);
// Adapter aliases (pg → legacy_pg, ws/http → legacy_http, gateway → store_gateway, ...).
std::string NormalizeAdapter(std::string_view adapter);

// Hex SHA-256 of the trimmed text, a line feed and the bytes: the key of a message that came
// without one.
std::string defaultOperationKey(std::string_view text, std::string_view bytes);

// The token of an Authorization text: a leading "Bearer " (any case) is dropped.
std::string stripBearer(std::string_view authorization);

// A six-digit pairing code, 100000 to 999999, from the cryptographic random source.
std::string newPairingCode();

// The local time as YYYYMMDD_HHMMSS: the name of a backup folder started then.
std::string backupStamp(clock::SystemTime time);

// A field mapping checked and normalised as it is stored, or the reason it cannot be.
Result<SourceFieldMapping> normalizeFieldMapping(SourceFieldMapping mapping);

struct PairingExchange {
  std::string token;  // shown to the client this once; only its hash is kept
  GatewayClient client;
};

struct PairingWindow {
  std::string code;  // shown to the operator this once; only its hash is kept
  PairingState state;
};

// Which DataHub file a backup copies.
enum class DatabaseFile { Manager, Queue };

class ManagerStore {
 public:
  ManagerStore(const ManagerStore&) = delete;
  ManagerStore& operator=(const ManagerStore&) = delete;
  ~ManagerStore();

  // Makes DataHub, DataHub/images and recovery (0700), opens both files, creates the schema,
  // and returns outbox rows left "sending" to "pending".
  friend Result<std::unique_ptr<ManagerStore>> OpenManagerStore(std::string_view dataDir,
                                                                clock::Clock& clock);
  // Idempotent; the first close error (manager.db's first) is returned.
  Result<void> Close();

  const std::string& hubDir() const { return hubDir_; }
  const std::string& managerPath() const { return managerPath_; }
  const std::string& queuePath() const { return queuePath_; }
  const std::string& catalogPath() const { return catalogPath_; }
  const std::string& recoveryDir() const { return recoveryDir_; }

  // ---- source profile, pairing, gateway clients

  Result<managerstore::SourceProfile> SourceProfile();
  // The same, unless another operation of this store is under way (a write may wait seconds
  // for another process): absent then, without waiting. For callers that must not block.
  std::optional<Result<managerstore::SourceProfile>> SourceProfileIfFree();
  Result<std::vector<SourceFieldMapping>> SourceFieldMappings();
  Result<managerstore::PairingState> PairingState();
  // Trades the operator's one-time code for a client token; one transaction.
  Result<PairingExchange> ExchangePairing(std::string_view code, std::string_view provider,
                                          std::string_view configuration, std::string_view clientId,
                                          std::string_view label);
  // The client whose token this is (looked up by its hash); records it as seen.
  Result<GatewayClient> ValidateGatewayToken(std::string_view authorization);
  // Newest pairing first.
  Result<std::vector<GatewayClient>> GatewayClients();
  Result<void> SetSourceRevision(std::int64_t revision, std::string_view status);

  // Overwrites every column of the profile; returns the updated_at written.
  Result<std::int64_t> SetSourceProfile(std::string_view provider, std::string_view adapter,
                                        std::string_view configuration, std::string_view clientId,
                                        std::string_view label, std::string_view status,
                                        std::int64_t sourceRevision, std::int64_t pairedAt,
                                        std::int64_t lastSeenAt);
  // Records the configured legacy source while the profile is empty and not disconnected.
  Result<void> EnsureLegacySource(std::string_view provider, std::string_view adapter,
                                  std::string_view configuration);
  Result<void> DisconnectSource();
  Result<void> ReplaceSourceFieldMappings(std::vector<SourceFieldMapping> mappings);
  // Opens a new pairing window (a ttl outside (0, 30 min] means 10 minutes).
  Result<PairingWindow> BeginPairing(std::string_view provider, std::string_view configuration,
                                     std::chrono::nanoseconds ttl);
  Result<void> RevokeClient(std::string_view clientId);

  // ---- queues (queue.db)

  Result<void> Enqueue(std::string_view id, std::string_view topic, std::string_view operationKey,
                       std::string_view payload);
  // The oldest due pending row of the topic, now "sending"; nullopt when none is due.
  Result<std::optional<OutboxItem>> ClaimOutbox(std::string_view topic);
  Result<void> CompleteOutbox(std::string_view id);
  Result<void> RetryOutbox(std::string_view id, std::string_view lastError,
                           std::chrono::nanoseconds delay);
  Result<void> FailOutbox(std::string_view id, std::string_view lastError);
  // The oldest pending row of the topic, claimed for owner for the lease (30 s to 30 min, else
  // 5 min); lapsed claims of the topic return to pending first. nullopt when none is pending.
  Result<std::optional<InboxItem>> ClaimInbox(std::string_view topic, std::string_view owner,
                                              std::chrono::nanoseconds lease);
  Result<void> CompleteInbox(std::string_view id, std::string_view owner,
                             std::string_view lastError, std::string_view result);
  Result<void> RecordRecovery(std::string_view operationKey, std::string_view kind,
                              std::string_view state, std::string_view request,
                              std::string_view response, std::string_view lastError);
  // A count that cannot be read is 0.
  managerstore::QueueStatus QueueStatus();
  // Idempotent entry of an inbox row: the stored row for the operation key.
  Result<InboxItem> EnsureInbox(std::string_view id, std::string_view topic,
                                std::string_view operationKey, std::string_view payload);
  Result<std::optional<InboxItem>> InboxByID(std::string_view id);

  // ---- status, backups, catalog upload state

  // With the defaults applied to missing or senseless values.
  Result<managerstore::BackupConfig> BackupConfig();
  // Returns the updated_at written.
  Result<std::int64_t> SetBackupConfig(std::string_view externalPath, bool enabled,
                                       std::int64_t keepHourly, std::int64_t keepDaily,
                                       std::int64_t intervalHours, std::int64_t dailyHour);
  // A verified-ready backup of both databases in <recovery>/<kind>/<local YYYYMMDD_HHMMSS>
  // (with "_2", "_3", ... when a backup of the same second has the name): each copied under
  // its own lock, synced, digested into manifest.json, all in <recovery>/.incomplete, and the
  // whole folder then renamed into place; then the kind's oldest folders beyond the kept count
  // go, and with the external copy enabled the folder is copied (built and renamed the same
  // way) under <external path>/CorvelManager/<kind>/. A blank kind is "manual". Backups and
  // verifications of one store run one at a time. Returns the folder.
  Result<std::string> RunBackup(std::string_view kind);
  // Called by a backup after each step the disk holds: "started", "manager.db", "queue.db",
  // "manifest.json" (with the folder being built) and "placed" (with the backup folder). For
  // tests that play a crash or a failing disk at that moment.
  using BackupObserver = std::function<void(std::string_view step, const std::string& folder)>;
  void observeBackups(BackupObserver observer) { backupObserver_ = std::move(observer); }
  // The name of the newest backup folder of the kind; empty when none.
  std::string newestBackupStamp(std::string_view kind) const;
  // Every file the folder's manifest names has the digest the manifest gives.
  Result<void> VerifyBackup(const std::string& folder);
  // After a backup: its folder and outcome (nullopt: it succeeded). Write failures are ignored.
  void recordBackupResult(std::string_view folder, const std::optional<Error>& failure);
  // A consistent copy of one DataHub file at target (an older copy there is replaced), taken
  // through this process's connection while that file's other operations wait.
  Result<void> vacuumInto(DatabaseFile file, const std::string& target);

  managerstore::ServerCatalogStatus ServerCatalogStatus();
  Result<void> SetServerCatalogStatus(const managerstore::ServerCatalogStatus& status);

  // Fails only when the profile or the clients cannot be read. The catalog's figures are the
  // given ones when the caller keeps them (counting a large catalog's rows takes a while), else
  // read from the file.
  Result<managerstore::Status> Status(std::optional<CatalogStats> catalog = std::nullopt);

 private:
  ManagerStore(std::string_view dataDir, clock::Clock& clock);
  std::int64_t now() const;
  // Whole seconds since 1970 at `after` from now.
  std::int64_t secondsFromNow(std::chrono::nanoseconds after) const;
  // The open handle, or "manager database is closed" / "queue database is closed".
  Result<sqlite::Database*> managerDb() REQUIRES(managerMu_);
  Result<sqlite::Database*> queueDb() REQUIRES(queueMu_);
  std::string managerMeta(std::string_view key) REQUIRES(managerMu_);
  void reached(std::string_view step, const std::filesystem::path& folder);
  Result<void> setManagerMeta(std::string_view key, std::string_view value)
      REQUIRES(managerMu_);
  Result<managerstore::SourceProfile> sourceProfileLocked() REQUIRES(managerMu_);

  std::string hubDir_;
  std::string managerPath_;
  std::string queuePath_;
  std::string catalogPath_;
  std::string imageDir_;
  std::string recoveryDir_;
  std::optional<sqlite::Database> managerDB_ GUARDED_BY(managerMu_);
  std::optional<sqlite::Database> queueDB_ GUARDED_BY(queueMu_);
  sync::Mutex managerMu_;
  sync::Mutex queueMu_;
  // Held through a whole backup or verification, so that two backups never share the folder
  // where a backup is built.
  sync::Mutex backupMu_;
  BackupObserver backupObserver_;
  clock::Clock& clock_;
};

Result<std::unique_ptr<ManagerStore>> OpenManagerStore(std::string_view dataDir,
                                                       clock::Clock& clock = clock::systemClock());

}  // namespace scanlume::managerstore
