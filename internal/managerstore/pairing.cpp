// The bound source, the pairing window and the store-gateway clients (manager.db).

#include <fmt/format.h>

#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/crypto/crypto.h"
#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::managerstore {
namespace {

// BeginPairing also uses this for a ttl that is zero, negative or above the limit below, so an
// overlong request gets 10 minutes and is not cut down to 30.
constexpr auto kDefaultPairingTtl = std::chrono::minutes(10);
constexpr auto kMaxPairingTtl = std::chrono::minutes(30);

// Gives a configuration name one stored form: " Retail " and "retail" both become "retail".
std::string lowerTrimmed(std::string_view text) {
  return text::toLower(text::trim(text));
}

// Whether the window opened at `createdAt` until `expiresAt` is closed at `now`: also when it ends
// further ahead than it lasts, opened under a clock that ran ahead.
bool windowClosed(std::int64_t expiresAt, std::int64_t createdAt, std::int64_t now) {
  // The last argument is the window's own length. With createdAt 1000 and expiresAt 1600 it lasts
  // 600 seconds: at 1600 it has ended, and at 900 its end lies 700 seconds ahead, more than it can
  // last, so it counts as closed too.
  return clock::deadlinePassed(expiresAt, now, std::chrono::seconds(expiresAt - createdAt));
}

// Reads columns by position, so each SELECT passed through here must list client_id, provider,
// configuration, label, created_at, last_seen_at and revoked in this order.
GatewayClient readClient(const sqlite::Rows& row) {
  return GatewayClient{.clientId = row.string(0),
                       .provider = row.string(1),
                       .configuration = row.string(2),
                       .label = row.string(3),
                       .createdAt = row.int64(4),
                       .lastSeenAt = row.int64(5),
                       .revoked = row.int64(6) != 0};
}

}  // namespace

// Accepts a bare token or one after "Bearer" in any letter case, with spaces around either. The
// result is empty only for blank input.
std::string stripBearer(std::string_view authorization) {
  std::string_view token = text::trim(authorization);
  // The prefix includes its space, hence seven characters. After the trim a lone "Bearer" has six,
  // so it is returned as it stands and later fails as an unknown token, not as a missing one.
  if (token.size() > 6 && text::toLower(token.substr(0, 7)) == "bearer ") {
    token = text::trim(token.substr(7));
  }
  return std::string(token);
}

// Returns six digits that never start with zero, so the code has the same length as text and as a
// number.
std::string newPairingCode() {
  const std::string bytes = crypto::randomBytes(4);
  std::uint32_t n = 0;
  // Packs the four bytes into one 32-bit number, first byte highest. The remainder below is 0 to
  // 899999, so the code is 100000 to 999999: for example n = 900005 gives 100005.
  for (unsigned char byte : bytes) n = (n << 8) | byte;
  return fmt::format("{:06}", n % 900000 + 100000);
}

// Waits for the store's lock; a caller that must not wait uses SourceProfileIfFree.
Result<managerstore::SourceProfile> ManagerStore::SourceProfile() {
  sync::Lock lock(managerMu_);
  return sourceProfileLocked();
}

// The two layers answer different questions: nullopt means another thread holds the lock and
// nothing was read, while a Result inside carries the profile or the database error.
std::optional<Result<managerstore::SourceProfile>> ManagerStore::SourceProfileIfFree() {
  sync::Lock lock(managerMu_, std::defer_lock);
  if (!lock.try_lock()) return std::nullopt;
  return sourceProfileLocked();
}

// The caller must hold managerMu_, as both methods above do; this method does not take it.
Result<managerstore::SourceProfile> ManagerStore::sourceProfileLocked() {
  auto db = managerDb();
  if (!db) return fail(db.error());
  managerstore::SourceProfile profile;
  // The row callback reads by position, so the column list and the indexes must change together.
  // No error and no row is a separate outcome, reported as rowMissing: the profile is one fixed
  // row with id 1 that the methods here update but never insert.
  auto found = readFirstRow(
      (*db)->query("SELECT provider,adapter,configuration,client_id,label,status,source_revision,"
                   "paired_at,last_seen_at,updated_at FROM source_profile WHERE id=1"),
      [&](const sqlite::Rows& row) {
        profile = {.provider = row.string(0),
                   .adapter = row.string(1),
                   .configuration = row.string(2),
                   .clientId = row.string(3),
                   .label = row.string(4),
                   .status = row.string(5),
                   .sourceRevision = row.int64(6),
                   .pairedAt = row.int64(7),
                   .lastSeenAt = row.int64(8),
                   .updatedAt = row.int64(9)};
      });
  if (!found) return fail(found.error());
  if (!*found) return rowMissing("source_profile");
  return profile;
}

// Reports the window without its hash. The active flag is not stored but worked out at each call,
// so a window closes by time alone, with no write.
Result<managerstore::PairingState> ManagerStore::PairingState() {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  std::string codeHash;
  managerstore::PairingState state;
  auto found = readFirstRow(
      (*db)->query("SELECT code_hash,expires_at,created_at,used_at FROM pairing_window WHERE id=1"),
      [&](const sqlite::Rows& row) {
        codeHash = row.string(0);
        state = {.expiresAt = row.int64(1), .createdAt = row.int64(2), .usedAt = row.int64(3)};
      });
  if (!found) return fail(found.error());
  if (!*found) return rowMissing("pairing_window");
  // The same conditions that ExchangePairing puts on the row, apart from the match of the code
  // itself. Keep the two in step, or a window shown as active would refuse its code.
  state.active = !codeHash.empty() && state.usedAt == 0 &&
                 !windowClosed(state.expiresAt, state.createdAt, now());
  return state;
}

// Spends the code and, in one transaction, stores the client, marks the window used and binds the
// source profile to that client. The provider and configuration sent here replace those given to
// BeginPairing. The token is returned in the clear only here; the database gets its hash.
Result<PairingExchange> ManagerStore::ExchangePairing(std::string_view code,
                                                      std::string_view provider,
                                                      std::string_view configuration,
                                                      std::string_view clientId,
                                                      std::string_view label) {
  code = text::trim(code);
  clientId = text::trim(clientId);
  label = text::trim(label);
  const std::string normalizedProvider = NormalizeProvider(provider);
  const std::string normalizedConfiguration = lowerTrimmed(configuration);
  // Checked before the lock and the database are touched. An empty label or configuration is
  // allowed.
  if (code.empty() || clientId.empty() || normalizedProvider.empty()) {
    return fail("pairing_request_incomplete");
  }

  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  std::string codeHash;
  std::int64_t expiresAt = 0;
  std::int64_t createdAt = 0;
  std::int64_t usedAt = 0;
  auto found = readFirstRow(
      tx->query("SELECT code_hash,expires_at,created_at,used_at FROM pairing_window WHERE id=1"),
      [&](const sqlite::Rows& row) {
        codeHash = row.string(0);
        expiresAt = row.int64(1);
        createdAt = row.int64(2);
        usedAt = row.int64(3);
      });
  if (!found) return fail(found.error());
  if (!*found) return rowMissing("pairing_window");

  // One reading of the clock serves the expiry check and every time written below, so the client's
  // created_at, the window's used_at and the profile's paired_at are equal.
  const std::int64_t now = this->now();
  // The hash is compared in full whatever else is wrong, so timing tells nothing about the code.
  const bool hashMatches = crypto::constantTimeEqual(crypto::sha256Hex(code), codeHash);
  // A wrong, used, expired or never issued code gets the same error, so the caller cannot tell
  // which it was. Nothing has been written yet at this point.
  if (!hashMatches || codeHash.empty() || usedAt != 0 || windowClosed(expiresAt, createdAt, now)) {
    return fail("pairing_code_invalid_or_expired");
  }

  std::string token = crypto::newToken();
  // Pairing a known client_id again overwrites its row: the new hash replaces the old one, so the
  // earlier token stops matching, and a revoked client is admitted again.
  auto stored = tx->exec(
      "INSERT INTO gateway_clients(client_id,provider,configuration,label,token_hash,created_at,"
      "last_seen_at,revoked) VALUES(?,?,?,?,?,?,?,0) ON CONFLICT(client_id) DO UPDATE SET "
      "provider=excluded.provider,configuration=excluded.configuration,label=excluded.label,"
      "token_hash=excluded.token_hash,created_at=excluded.created_at,"
      "last_seen_at=excluded.last_seen_at,revoked=0",
      clientId, normalizedProvider, normalizedConfiguration, label, crypto::sha256Hex(token), now,
      now);
  if (!stored) return fail(stored.error());
  // A non-zero used_at makes the code single use. It is committed together with the client, so a
  // code is not spent without a client being stored, nor the reverse.
  if (auto used = tx->exec("UPDATE pairing_window SET used_at=? WHERE id=1", now); !used) {
    return fail(used.error());
  }
  // The profile holds one client_id, so the latest client to pair becomes the bound one. Earlier
  // clients keep their rows and their tokens.
  auto bound = tx->exec(
      "UPDATE source_profile SET provider=?,adapter='store_gateway',configuration=?,client_id=?,"
      "label=?,status='paired',paired_at=?,last_seen_at=?,updated_at=? WHERE id=1",
      normalizedProvider, normalizedConfiguration, clientId, label, now, now, now);
  if (!bound) return fail(bound.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());

  return PairingExchange{.token = std::move(token),
                         .client = {.clientId = std::string(clientId),
                                    .provider = normalizedProvider,
                                    .configuration = normalizedConfiguration,
                                    .label = std::string(label),
                                    .createdAt = now,
                                    .lastSeenAt = now,
                                    .revoked = false}};
}

// Tells three refusals apart: no token, a token matching no client, and a client that was revoked.
// On success it also records the visit, so this is a write as well as a check.
Result<GatewayClient> ManagerStore::ValidateGatewayToken(std::string_view authorization) {
  const std::string token = stripBearer(authorization);
  if (token.empty()) return fail("gateway_token_required");

  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  // Looked up by its hash only: the token itself is never kept nor compared in the clear.
  GatewayClient client;
  auto found = readFirstRow(
      (*db)->query("SELECT client_id,provider,configuration,label,created_at,last_seen_at,revoked "
                   "FROM gateway_clients WHERE token_hash=? LIMIT 1",
                   crypto::sha256Hex(token)),
      [&](const sqlite::Rows& row) { client = readClient(row); });
  if (!found) return fail(found.error());
  if (!*found) return fail("gateway_token_invalid");
  // Revoked rows stay in the table, which is why this can be told from an unknown token.
  if (client.revoked) return fail("gateway_client_revoked");

  // Best effort: a failure to record the visit does not refuse the client.
  const std::int64_t now = this->now();
  (*db)->exec("UPDATE gateway_clients SET last_seen_at=? WHERE client_id=?", now, client.clientId);
  (*db)->exec(
      "UPDATE source_profile SET last_seen_at=?,status='online',updated_at=? WHERE id=1 AND "
      "client_id=?",
      now, now, client.clientId);
  client.lastSeenAt = now;
  return client;
}

// Lists revoked clients as well, newest pairing first.
Result<std::vector<GatewayClient>> ManagerStore::GatewayClients() {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto rows = (*db)->query(
      "SELECT client_id,provider,configuration,label,created_at,last_seen_at,revoked FROM "
      "gateway_clients ORDER BY created_at DESC");
  if (!rows) return fail(rows.error());
  std::vector<GatewayClient> clients;
  while (true) {
    // The outer result is a read error, the inner value whether there is a row. An error midway
    // drops the rows gathered so far, so the caller never gets a partial list.
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    clients.push_back(readClient(*rows));
  }
  return clients;
}

// Changes only the revision, the status and the update time; the binding to a client stays.
Result<void> ManagerStore::SetSourceRevision(std::int64_t revision, std::string_view status) {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto updated =
      (*db)->exec("UPDATE source_profile SET source_revision=?,status=?,updated_at=? WHERE id=1",
                  revision, text::trim(status), now());
  if (!updated) return fail(updated.error());
  return {};
}

// Overwrites the whole profile, whatever its status, and returns the update time it stored so that
// the caller need not read the row back. An empty status becomes "configured".
Result<std::int64_t> ManagerStore::SetSourceProfile(
    std::string_view provider, std::string_view adapter, std::string_view configuration,
    std::string_view clientId, std::string_view label, std::string_view status,
    std::int64_t sourceRevision, std::int64_t pairedAt, std::int64_t lastSeenAt) {
  const std::int64_t updatedAt = now();
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto updated = (*db)->exec(
      "UPDATE source_profile SET provider=?,adapter=?,configuration=?,client_id=?,label=?,"
      "status=?,source_revision=?,paired_at=?,last_seen_at=?,updated_at=? WHERE id=1",
      NormalizeProvider(provider), NormalizeAdapter(adapter), lowerTrimmed(configuration),
      text::trim(clientId), text::trim(label), status.empty() ? "configured" : status,
      sourceRevision, pairedAt, lastSeenAt, updatedAt);
  if (!updated) return fail(updated.error());
  return updatedAt;
}

// Fills in the profile only while its provider and adapter are both blank, so repeated calls
// change nothing after the first. SourceProfile and SetSourceProfile each take managerMu_
// themselves, so this method must not be called with it held.
Result<void> ManagerStore::EnsureLegacySource(std::string_view provider, std::string_view adapter,
                                              std::string_view configuration) {
  auto profile = SourceProfile();
  if (!profile) return fail(profile.error());
  // A source the operator disconnected is never brought back from the configuration file.
  if (text::toLower(text::trim(profile->status)) == "disconnected" ||
      !text::trim(profile->provider).empty() || !text::trim(profile->adapter).empty()) {
    return {};
  }
  // Fields that the configuration does not supply are passed back as they were read, since
  // SetSourceProfile overwrites them all.
  auto stored =
      SetSourceProfile(provider, adapter, configuration, profile->clientId, profile->label,
                       "legacy", profile->sourceRevision, profile->pairedAt, profile->lastSeenAt);
  if (!stored) return fail(stored.error());
  return {};
}

// Revokes every client, closes the pairing window and blanks the profile in one transaction. The
// "disconnected" status must survive, as EnsureLegacySource relies on it.
Result<void> ManagerStore::DisconnectSource() {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  // Clients are marked, not deleted, so their tokens are answered with "gateway_client_revoked".
  if (auto revoked = tx->exec("UPDATE gateway_clients SET revoked=1 WHERE revoked=0"); !revoked) {
    return fail(revoked.error());
  }
  if (auto cleared = tx->exec(
          "UPDATE pairing_window SET code_hash='',expires_at=0,created_at=0,used_at=0 WHERE id=1");
      !cleared) {
    return fail(cleared.error());
  }
  if (auto reset =
          tx->exec("UPDATE source_profile SET provider='',adapter='',configuration='',client_id='',"
                   "label='',status='disconnected',source_revision=0,paired_at=0,last_seen_at=0,"
                   "updated_at=? WHERE id=1",
                   now());
      !reset) {
    return fail(reset.error());
  }
  return tx->commit();
}

// Opens the window and returns the code, whose only stored trace is its hash. There is one window
// row, so a new call replaces any earlier code, spent or not.
Result<PairingWindow> ManagerStore::BeginPairing(std::string_view provider,
                                                 std::string_view configuration,
                                                 std::chrono::nanoseconds ttl) {
  const std::string normalizedProvider = NormalizeProvider(provider);
  if (normalizedProvider.empty()) return fail("provider_required");
  std::string code = newPairingCode();
  // Exactly 30 minutes is kept; 30 minutes and a nanosecond falls back to 10 minutes.
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > kMaxPairingTtl) ttl = kDefaultPairingTtl;
  // Both ends come from one reading: windowClosed takes their difference as the window's length.
  const auto start = clock_.now();
  const std::int64_t created = clock::unixSeconds(start);
  const std::int64_t expires = clock::unixSeconds(start + ttl);

  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  if (auto opened = tx->exec(
          "UPDATE pairing_window SET code_hash=?,expires_at=?,created_at=?,used_at=0 WHERE id=1",
          crypto::sha256Hex(code), expires, created);
      !opened) {
    return fail(opened.error());
  }
  // The client_id and label of an earlier pairing stay until an exchange replaces them.
  if (auto waiting =
          tx->exec("UPDATE source_profile SET provider=?,adapter='store_gateway',configuration=?,"
                   "status='waiting_pairing',updated_at=? WHERE id=1",
                   normalizedProvider, lowerTrimmed(configuration), created);
      !waiting) {
    return fail(waiting.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return PairingWindow{.code = std::move(code),
                       .state = {.active = true, .expiresAt = expires, .createdAt = created}};
}

// An id that matches no client is not an error: the updates then touch no row and the call
// succeeds. When the client is the bound one, the profile loses its client, label and last visit
// but keeps provider, adapter, configuration and revision.
Result<void> ManagerStore::RevokeClient(std::string_view clientId) {
  clientId = text::trim(clientId);
  if (clientId.empty()) return fail("client_id_required");
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  if (auto revoked = tx->exec("UPDATE gateway_clients SET revoked=1 WHERE client_id=?", clientId);
      !revoked) {
    return fail(revoked.error());
  }
  // Best effort: the revocation stands even if the profile cannot be reset.
  tx->exec(
      "UPDATE source_profile SET status='not_configured',client_id='',label='',last_seen_at=0,"
      "updated_at=? WHERE id=1 AND client_id=?",
      now(), clientId);
  return tx->commit();
}

}  // namespace scanlume::managerstore
