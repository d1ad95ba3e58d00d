/*
 * Plain value structs that carry the store's data out to callers and to JSON. Each struct lists
 * its keys in jsonFields(), pairing a key with a member pointer, and json::encode builds the JSON
 * value from that list. A member without an entry there stays visible to C++ only, and one marked
 * kOmitEmpty drops out of the JSON while it is empty or zero. Status sits on top:
 * ManagerStore::Status() gathers several of the other records one after another and nests them in
 * it. The structs hold no locks or database handles, so a filled record stays usable after the
 * store has changed.
 */
#pragma once

// The records the DataHub store hands out, with their JSON keys. Times are whole seconds since
// 1970 (0: never); payloads and results are byte strings that never appear in JSON.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/json/binding.h"

namespace scanlume::managerstore {

// The data source bound to the DataHub (row 1 of source_profile).
struct SourceProfile {
  std::string provider;
  std::string adapter;
  std::string configuration;
  // Empty drops the key, so a JSON reader must take a missing client_id as no client.
  std::string clientId;
  std::string label;
  // A fresh hub already holds "not_configured" here, which is why the key has no kOmitEmpty.
  std::string status;
  std::int64_t sourceRevision = 0;
  std::int64_t pairedAt = 0;
  std::int64_t lastSeenAt = 0;
  std::int64_t updatedAt = 0;

  // paired_at and last_seen_at vanish at 0, but updated_at and source_revision are written even
  // then.
  static constexpr auto jsonFields() {
    using R = SourceProfile;
    return json::fields(json::field("provider", &R::provider), json::field("adapter", &R::adapter),
                        json::field("configuration", &R::configuration),
                        json::field("client_id", &R::clientId, json::kOmitEmpty),
                        json::field("label", &R::label, json::kOmitEmpty),
                        json::field("status", &R::status),
                        json::field("source_revision", &R::sourceRevision),
                        json::field("paired_at", &R::pairedAt, json::kOmitEmpty),
                        json::field("last_seen_at", &R::lastSeenAt, json::kOmitEmpty),
                        json::field("updated_at", &R::updatedAt));
  }
};

// The pairing window; the code itself is never kept.
struct PairingState {
  // Written even when false. With all three times at 0 the whole record encodes as
  // {"active":false}.
  bool active = false;
  std::int64_t expiresAt = 0;
  std::int64_t createdAt = 0;
  std::int64_t usedAt = 0;

  static constexpr auto jsonFields() {
    using R = PairingState;
    return json::fields(json::field("active", &R::active),
                        json::field("expires_at", &R::expiresAt, json::kOmitEmpty),
                        json::field("created_at", &R::createdAt, json::kOmitEmpty),
                        json::field("used_at", &R::usedAt, json::kOmitEmpty));
  }
};

// A paired store-gateway client; its token hash never leaves the store.
struct GatewayClient {
  std::string clientId;
  std::string provider;
  std::string configuration;
  std::string label;
  std::int64_t createdAt = 0;
  // Unlike in SourceProfile, 0 is written out here, so a client that was never seen still shows
  // the key.
  std::int64_t lastSeenAt = 0;
  bool revoked = false;

  static constexpr auto jsonFields() {
    using R = GatewayClient;
    return json::fields(
        json::field("client_id", &R::clientId), json::field("provider", &R::provider),
        json::field("configuration", &R::configuration), json::field("label", &R::label),
        json::field("created_at", &R::createdAt), json::field("last_seen_at", &R::lastSeenAt),
        json::field("revoked", &R::revoked));
  }
};

// An extra source field mapped onto a catalog key.
struct SourceFieldMapping {
  // SourceFieldMappings() builds this struct with designated initializers, which C++ accepts only
  // in declaration order. Moving a member means moving its initializer too.
  std::string id;
  std::string label;
  // After normalizeFieldMapping() this is "product" or "variant" in lower case; a blank scope
  // becomes "product".
  std::string scope;
  // Has no default: normalizeFieldMapping() accepts three lower-case words and refuses a blank
  // kind.
  std::string sourceKind;
  std::string sourceName;
  std::string valueField;
  std::string relationField;
  // 1 to 128 bytes once normalized. ReplaceSourceFieldMappings() compares ids alone for
  // duplicates, not target keys; the list is read back in order of target key, then id.
  std::string targetKey;
  bool enabled = false;
  // Either empty or text that json::parse accepts. It is kept as the caller wrote it, apart from
  // trimmed ends.
  std::string configJson;
  // Set by ReplaceSourceFieldMappings() to one time for the whole set; a value supplied by the
  // caller is overwritten.
  std::int64_t updatedAt = 0;

  static constexpr auto jsonFields() {
    using R = SourceFieldMapping;
    return json::fields(
        json::field("id", &R::id), json::field("label", &R::label), json::field("scope", &R::scope),
        json::field("source_kind", &R::sourceKind), json::field("source_name", &R::sourceName),
        json::field("value_field", &R::valueField),
        json::field("relation_field", &R::relationField, json::kOmitEmpty),
        json::field("target_key", &R::targetKey), json::field("enabled", &R::enabled),
        json::field("config_json", &R::configJson, json::kOmitEmpty),
        json::field("updated_at", &R::updatedAt));
  }
};

// A claimed outbox row.
struct OutboxItem {
  std::string id;
  std::string topic;
  std::string operationKey;
  std::int64_t attempts = 0;
  std::string payload;

  static constexpr auto jsonFields() {
    using R = OutboxItem;
    return json::fields(json::field("id", &R::id), json::field("topic", &R::topic),
                        json::field("operation_key", &R::operationKey),
                        json::field("attempts", &R::attempts));
  }
};

// An inbox row.
struct InboxItem {
  std::string id;
  std::string topic;
  std::string operationKey;
  std::string state;
  std::string claimedBy;
  std::int64_t claimExpiresAt = 0;
  std::int64_t attempts = 0;
  std::string lastError;
  std::string payload;
  std::string result;

  // claimed_by, claim_expires_at and last_error are present only when set, so an unclaimed row
  // with empty claim members shows neither of the first two. attempts is written even at 0.
  static constexpr auto jsonFields() {
    using R = InboxItem;
    return json::fields(json::field("id", &R::id), json::field("topic", &R::topic),
                        json::field("operation_key", &R::operationKey),
                        json::field("state", &R::state),
                        json::field("claimed_by", &R::claimedBy, json::kOmitEmpty),
                        json::field("claim_expires_at", &R::claimExpiresAt, json::kOmitEmpty),
                        json::field("attempts", &R::attempts),
                        json::field("last_error", &R::lastError, json::kOmitEmpty));
  }
};

// Counters of queue.db.
struct QueueStatus {
  std::int64_t pending = 0;
  std::int64_t unknown = 0;
  std::int64_t failed = 0;
  std::int64_t recovery = 0;
  std::int64_t inboxPending = 0;
  std::int64_t inboxClaimed = 0;
  std::int64_t inboxDone = 0;

  // No key is optional, so an idle queue still encodes all seven counters as 0 and readers need no
  // fallback.
  static constexpr auto jsonFields() {
    using R = QueueStatus;
    return json::fields(json::field("pending", &R::pending), json::field("unknown", &R::unknown),
                        json::field("failed", &R::failed), json::field("recovery", &R::recovery),
                        json::field("inbox_pending", &R::inboxPending),
                        json::field("inbox_claimed", &R::inboxClaimed),
                        json::field("inbox_done", &R::inboxDone));
  }
};

// Backup settings, with the defaults that stand when nothing (or nothing sensible) is stored.
struct BackupConfig {
  // SetBackupConfig() stores this trimmed: " /mnt/backup " is read back as "/mnt/backup".
  std::string externalPath;
  bool enabled = false;
  // The defaults 24, 7, 1 and 2 are repeated as literals in ManagerStore::BackupConfig() and
  // SetBackupConfig(). Change them together, or a missing value and a rejected one will give
  // different settings.
  std::int64_t keepHourly = 24;
  std::int64_t keepDaily = 7;
  // SetBackupConfig() stores 1, 2, 4, 6, 12 or 24, while reading accepts whatever number of at
  // least 1 is in manager_meta.
  std::int64_t intervalHours = 1;
  // An hour from 0 to 23. 0 is a real choice, so it must not be used to mean "not set".
  std::int64_t dailyHour = 2;
  std::int64_t updatedAt = 0;

  static constexpr auto jsonFields() {
    using R = BackupConfig;
    return json::fields(
        json::field("external_path", &R::externalPath, json::kOmitEmpty),
        json::field("enabled", &R::enabled), json::field("keep_hourly", &R::keepHourly),
        json::field("keep_daily", &R::keepDaily), json::field("interval_hours", &R::intervalHours),
        json::field("daily_hour", &R::dailyHour), json::field("updated_at", &R::updatedAt));
  }
};

// manifest.json of a backup folder: the SHA-256 of each database copy beside it.
struct BackupManifest {
  std::int64_t schema = 1;
  std::int64_t createdAt = 0;
  std::string kind;
  // The map keeps names unique and sorted, so walking it gives the same order whatever order the
  // copies were added in.
  std::map<std::string, std::string> sha256;  // file name → lower-case hex digest

  static constexpr auto jsonFields() {
    using R = BackupManifest;
    return json::fields(json::field("schema", &R::schema), json::field("created_at", &R::createdAt),
                        json::field("kind", &R::kind), json::field("sha256", &R::sha256));
  }
};

// State of the catalog upload to the central service, kept in manager_meta.
struct ServerCatalogStatus {
  // Declaration order matters here as well: ManagerStore::ServerCatalogStatus() uses designated
  // initializers. The text is stored untrimmed, so " running " comes back with its spaces.
  std::string state;
  std::string lastMode;
  std::int64_t lastRevision = 0;
  // Unlike the integer times in this header, these two are text that the store passes through
  // without parsing. They are empty until something is stored.
  std::string lastSuccessAt;
  std::string lastAttemptAt;
  // Cut to its first 2000 bytes on the way into manager_meta, so a longer text does not come back
  // whole.
  std::string lastError;
  std::int64_t pendingJobs = 0;

  static constexpr auto jsonFields() {
    using R = ServerCatalogStatus;
    return json::fields(json::field("state", &R::state), json::field("last_mode", &R::lastMode),
                        json::field("last_revision", &R::lastRevision),
                        json::field("last_success_at", &R::lastSuccessAt),
                        json::field("last_attempt_at", &R::lastAttemptAt),
                        json::field("last_error", &R::lastError),
                        json::field("pending_jobs", &R::pendingJobs));
  }
};

// Read-only figures of the DataHub catalog file.
struct CatalogStats {
  // True only when the catalog's "ready" entry is exactly the text "1"; a catalog that cannot be
  // opened leaves it false.
  bool ready = false;
  // For this and the other counts, 0 can mean an empty table, a missing table or a catalog that
  // could not be opened. Look at ready before reading 0 as "no products".
  std::int64_t productCount = 0;
  std::int64_t barcodeCount = 0;
  std::int64_t variantCount = 0;
  std::int64_t stockCount = 0;
  std::int64_t priceCount = 0;
  std::int64_t packageCount = 0;
  std::int64_t imageCount = 0;
  // The sum of two tables: 1 row of product attributes and 2 of variant attributes give 3.
  std::int64_t attributeCount = 0;
  // Parsed from text in catalog_meta; a missing or non-numeric entry reads as 0.
  std::int64_t snapshotRevision = 0;
  std::int64_t currentRevision = 0;
  std::string source;
  std::string configuration;
  std::string lastFullSyncAt;
  std::string lastDeltaSyncAt;
  std::string lastSuccessfulSyncAt;
  std::string lastError;

  static constexpr auto jsonFields() {
    using R = CatalogStats;
    return json::fields(
        json::field("ready", &R::ready), json::field("product_count", &R::productCount),
        json::field("barcode_count", &R::barcodeCount),
        json::field("variant_count", &R::variantCount), json::field("stock_count", &R::stockCount),
        json::field("price_count", &R::priceCount), json::field("package_count", &R::packageCount),
        json::field("image_count", &R::imageCount),
        json::field("attribute_count", &R::attributeCount),
        json::field("snapshot_revision", &R::snapshotRevision),
        json::field("current_revision", &R::currentRevision), json::field("source", &R::source),
        json::field("configuration", &R::configuration),
        json::field("last_full_sync_at", &R::lastFullSyncAt),
        json::field("last_delta_sync_at", &R::lastDeltaSyncAt),
        json::field("last_successful_sync_at", &R::lastSuccessfulSyncAt),
        json::field("last_error", &R::lastError));
  }
};

// Everything an operator sees of the DataHub: a set of recent readings, not one snapshot.
struct Status {
  // This and the five paths below are copied from the store's settings without checking that
  // anything exists there.
  std::string hubDir;
  std::string managerDb;
  std::string queueDb;
  std::string catalogDb;
  std::string imageCache;
  std::string recoveryDir;
  // Size of the main database file alone, without a -wal file beside it; 0 when the file cannot be
  // examined.
  std::int64_t managerBytes = 0;
  std::int64_t queueBytes = 0;
  std::int64_t catalogBytes = 0;
  std::int64_t imagesBytes = 0;
  SourceProfile source;
  // Has no kOmitEmpty, so a hub without clients encodes "clients" as [] and the key stays present.
  std::vector<GatewayClient> clients;
  PairingState pairing;
  QueueStatus queue;
  CatalogStats catalog;
  ServerCatalogStatus serverCatalog;
  BackupConfig backup;
  std::vector<SourceFieldMapping> sourceFields;
  // The time of the last backup that succeeded. A later failure changes only lastBackupError, so
  // this and lastBackupPath go on naming the last good copy.
  std::int64_t lastBackupAt = 0;
  std::string lastBackupPath;
  // Emptied by the next successful backup, which also removes the key from the JSON.
  std::string lastBackupError;

  static constexpr auto jsonFields() {
    using R = Status;
    return json::fields(
        json::field("hub_dir", &R::hubDir), json::field("manager_db", &R::managerDb),
        json::field("queue_db", &R::queueDb), json::field("catalog_db", &R::catalogDb),
        json::field("image_cache", &R::imageCache), json::field("recovery_dir", &R::recoveryDir),
        json::field("manager_bytes", &R::managerBytes), json::field("queue_bytes", &R::queueBytes),
        json::field("catalog_bytes", &R::catalogBytes),
        json::field("images_bytes", &R::imagesBytes), json::field("source", &R::source),
        json::field("clients", &R::clients), json::field("pairing", &R::pairing),
        json::field("queue", &R::queue), json::field("catalog", &R::catalog),
        json::field("server_catalog", &R::serverCatalog), json::field("backup", &R::backup),
        json::field("source_fields", &R::sourceFields, json::kOmitEmpty),
        json::field("last_backup_at", &R::lastBackupAt, json::kOmitEmpty),
        json::field("last_backup_path", &R::lastBackupPath, json::kOmitEmpty),
        json::field("last_backup_error", &R::lastBackupError, json::kOmitEmpty));
  }
};

}  // namespace scanlume::managerstore
