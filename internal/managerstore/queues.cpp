// The outbox, the inbox and the operation recovery journal (queue.db).

#include <algorithm>

#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::managerstore {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The size checks compare with >, so a payload of exactly the limit passes: 16777216 bytes enter
// the outbox and 16777217 do not. RecordRecovery applies its limit to the request and to the
// response separately.
constexpr std::size_t kMaxOutboxPayload = 16 * 1024 * 1024;
constexpr std::size_t kMaxRecoveryPayload = 2 * 1024 * 1024;
constexpr std::size_t kMaxInboxResult = 2 * 1024 * 1024;
constexpr std::size_t kMaxInboxPayload = 2 * 1024 * 1024;
// A lease outside 30 seconds to 30 minutes is replaced by the default, not moved to the nearer
// end. The upper bound is also the horizon past which ClaimInbox takes a stored lease as lapsed,
// so no lease longer than it may be granted.
constexpr seconds kMinLease{30};
constexpr minutes kMaxLease{30};
constexpr minutes kDefaultLease{5};
// Retry delays, unlike leases, are clamped to the nearer end. ClaimOutbox uses the maximum as its
// horizon too, so lowering it makes rows that already wait longer than the new value due at once.
constexpr seconds kMinRetryDelay{1};
constexpr seconds kMaxRetryDelay{300};

// readInboxItem reads these columns by position, so the list and its indexes must change together.
constexpr std::string_view kInboxColumns =
    "SELECT id,topic,operation_key,payload,state,claimed_by,claim_expires_at,attempts,result_json,"
    "last_error FROM inbox";

// Payload and result are filled last although they are columns 3 and 8: designated initialisers
// follow the order of the struct's members, not that of the query.
InboxItem readInboxItem(const sqlite::Rows& row) {
  return InboxItem{.id = row.string(0),
                   .topic = row.string(1),
                   .operationKey = row.string(2),
                   .state = row.string(4),
                   .claimedBy = row.string(5),
                   .claimExpiresAt = row.int64(6),
                   .attempts = row.int64(7),
                   .lastError = row.string(9),
                   .payload = row.string(3),
                   .result = row.string(8)};
}

// The where text is pasted into the SQL, so it must be a fixed fragment with one placeholder; only
// value is bound. No matching row is a success holding an empty optional, while an error means
// that the query failed. The callers here hold queueMu_.
Result<std::optional<InboxItem>> readInbox(sqlite::Database& db, std::string_view where,
                                           std::string_view value) {
  std::optional<InboxItem> item;
  auto found =
      readFirstRow(db.query(std::string(kInboxColumns) + " WHERE " + std::string(where), value),
                   [&](const sqlite::Rows& row) { item = readInboxItem(row); });
  if (!found) return fail(found.error());
  return item;
}

}  // namespace

// Adds a message in state pending, due at once because available_at is set to now. A blank id is
// derived from topic and payload, so repeating the same message without an id hits the same row. A
// duplicate also returns success, and the first row keeps its payload.
Result<void> ManagerStore::Enqueue(std::string_view id, std::string_view topic,
                                   std::string_view operationKey, std::string_view payload) {
  if (payload.size() > kMaxOutboxPayload) return fail("outbox_payload_too_large");
  topic = text::trim(topic);
  std::string rowId(text::trim(id));
  if (rowId.empty()) rowId = defaultOperationKey(topic, payload);
  std::string key(text::trim(operationKey));
  // The key falls back to the row id, so a message m1 without a key also occupies the key m1, and
  // a later message m2 with key m1 is dropped.
  if (key.empty()) key = rowId;

  // The lock is taken before queueDb() and held until the method returns, so it covers each use of
  // the database handle.
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  // The local variable hides the member function of the same name from here on, hence this->.
  const std::int64_t now = this->now();
  // A message enqueued twice (same id or same key) stays one row.
  auto inserted = (*db)->exec(
      "INSERT OR IGNORE INTO outbox(id,topic,operation_key,payload,state,attempts,available_at,"
      "created_at,updated_at,last_error) VALUES(?,?,?,?, 'pending',0,?,?,?,'')",
      rowId, topic, key, payload, now, now, now);
  if (!inserted) return fail(inserted.error());
  return {};
}

// Moves the oldest due row of the topic from pending to sending and returns it. This claim has no
// lease: the row then waits for CompleteOutbox, RetryOutbox or FailOutbox. An empty optional means
// that nothing was claimed, which is not an error.
Result<std::optional<OutboxItem>> ManagerStore::ClaimOutbox(std::string_view topic) {
  topic = text::trim(topic);
  if (topic.empty()) return fail("outbox_topic_required");
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  // With now at 1000, rows available at 1000 or earlier are due, those from 1001 to 1300 wait, and
  // those from 1301 on are due again.
  const std::int64_t now = this->now();
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  std::optional<OutboxItem> item;
  // A retry time further ahead than the longest delay was set under a clock that ran ahead: due.
  auto found = readFirstRow(
      tx->query("SELECT id,topic,operation_key,payload,attempts FROM outbox WHERE topic=? AND "
                "state='pending' AND (available_at<=? OR available_at>?) ORDER BY created_at,id "
                "LIMIT 1",
                topic, now, now + kMaxRetryDelay.count()),
      [&](const sqlite::Rows& row) {
        item = OutboxItem{.id = row.string(0),
                          .topic = row.string(1),
                          .operationKey = row.string(2),
                          .attempts = row.int64(4),
                          .payload = row.string(3)};
      });
  if (!found) return fail(found.error());
  if (!item) return std::nullopt;
  // Guarded: only a row still pending is taken, so two claimers never get the same one.
  auto taken = tx->exec(
      "UPDATE outbox SET state='sending',attempts=attempts+1,updated_at=? WHERE id=? AND "
      "state='pending'",
      now, item->id);
  if (!taken) return fail(taken.error());
  if (taken->rowsAffected != 1) return std::nullopt;
  // The item is handed out only after the commit; otherwise a caller could send a message that the
  // table still shows as pending.
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // The item was read before the update, so its count is raised here to match the stored one: 0
  // becomes 1 on the first claim.
  ++item->attempts;
  return item;
}

// Deletes the row whatever its state, and an id that matches nothing still succeeds, so completion
// can be repeated. Once the row is gone its id and key are free, and Enqueue would accept the same
// message as new.
Result<void> ManagerStore::CompleteOutbox(std::string_view id) {
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  auto deleted = (*db)->exec("DELETE FROM outbox WHERE id=?", text::trim(id));
  if (!deleted) return fail(deleted.error());
  return {};
}

// Puts the row back to pending without looking at its current state, so it also revives a failed
// one. The attempt count stays, as ClaimOutbox has already raised it.
Result<void> ManagerStore::RetryOutbox(std::string_view id, std::string_view lastError,
                                       std::chrono::nanoseconds delay) {
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  // A delay of 0 becomes 1 second, 90 seconds stay as they are, and the largest nanoseconds value
  // becomes 300 seconds. Clamping first keeps such a huge value out of the time sum.
  const std::int64_t available =
      secondsFromNow(std::clamp<std::chrono::nanoseconds>(delay, kMinRetryDelay, kMaxRetryDelay));
  auto updated = (*db)->exec(
      "UPDATE outbox SET state='pending',available_at=?,updated_at=?,last_error=? WHERE id=?",
      available, now(), cutError(lastError), text::trim(id));
  if (!updated) return fail(updated.error());
  return {};
}

// The row is kept, not deleted: ClaimOutbox passes over it and QueueStatus counts it. It still
// holds its id and key, so enqueuing the same message again has no effect.
Result<void> ManagerStore::FailOutbox(std::string_view id, std::string_view lastError) {
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  auto updated =
      (*db)->exec("UPDATE outbox SET state='failed',updated_at=?,last_error=? WHERE id=?", now(),
                  cutError(lastError), text::trim(id));
  if (!updated) return fail(updated.error());
  return {};
}

// Works in one transaction: lapsed claims of the topic go back to pending, then the oldest pending
// row is claimed for owner. Lapsed rows thus compete by age with those never claimed, and their
// attempt count goes on rising.
Result<std::optional<InboxItem>> ManagerStore::ClaimInbox(std::string_view topic,
                                                          std::string_view owner,
                                                          std::chrono::nanoseconds lease) {
  topic = text::trim(topic);
  owner = text::trim(owner);
  if (topic.empty() || owner.empty()) return fail("inbox_claim_invalid");
  if (lease < kMinLease || lease > kMaxLease) lease = kDefaultLease;

  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  const std::int64_t now = this->now();
  // For a claim at 1000 with a 30 second lease the expiry is 1030, and the row counts as lapsed
  // from 1030 on. Seen from 1000, an expiry above 2800 counts as lapsed too.
  const std::int64_t expiry = secondsFromNow(lease);
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  // A lease ending further ahead than the longest one was granted under a clock that ran ahead:
  // lapsed.
  auto lapsed = tx->exec(
      "UPDATE inbox SET state='pending',claimed_by='',claim_expires_at=0,updated_at=? WHERE "
      "topic=? AND state='claimed' AND claim_expires_at>0 AND (claim_expires_at<=? OR "
      "claim_expires_at>?)",
      now, topic, now, now + seconds(kMaxLease).count());
  if (!lapsed) return fail(lapsed.error());
  std::optional<InboxItem> item;
  auto found = readFirstRow(
      tx->query(std::string(kInboxColumns) +
                    " WHERE topic=? AND state='pending' ORDER BY created_at,id LIMIT 1",
                topic),
      [&](const sqlite::Rows& row) { item = readInboxItem(row); });
  if (!found) return fail(found.error());
  // Leaving without a commit loses nothing: had a lease of this topic lapsed, its row would now be
  // pending and would have been found.
  if (!item) return std::nullopt;
  auto taken = tx->exec(
      "UPDATE inbox SET state='claimed',claimed_by=?,claim_expires_at=?,attempts=attempts+1,"
      "updated_at=? WHERE id=? AND state='pending'",
      owner, expiry, now, item->id);
  if (!taken) return fail(taken.error());
  if (taken->rowsAffected != 1) return std::nullopt;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // The item was read while the row was still pending, so the claim is copied into it to match
  // what was committed.
  item->state = "claimed";
  item->claimedBy = owner;
  item->claimExpiresAt = expiry;
  ++item->attempts;
  return item;
}

// Stores the outcome of a claimed row. The lease time is not checked: an owner may report late,
// until a ClaimInbox on the topic has returned the row to pending or given it to another owner.
Result<void> ManagerStore::CompleteInbox(std::string_view id, std::string_view owner,
                                         std::string_view lastError, std::string_view result) {
  id = text::trim(id);
  owner = text::trim(owner);
  if (id.empty() || owner.empty()) return fail("inbox_complete_invalid", ErrorKind::invalidInput);
  if (result.size() > kMaxInboxResult) return fail("inbox_result_too_large", ErrorKind::tooLarge);

  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  std::string state;
  std::string claimedBy;
  std::string storedResult;
  auto found =
      readFirstRow((*db)->query("SELECT state,claimed_by,result_json FROM inbox WHERE id=?", id),
                   [&](const sqlite::Rows& row) {
                     state = row.string(0);
                     claimedBy = row.string(1);
                     storedResult = row.string(2);
                   });
  if (!found) return fail(found.error());
  if (!*found) return fail("inbox_not_found", ErrorKind::notFound);
  // This comes before the owner check so that a repeated report succeeds whoever sends it. Only
  // the result is compared; a different lastError is ignored and not stored.
  if (state == "done") {
    // A repeated report of the same outcome, by anyone, is fine; another outcome is not.
    if (storedResult == result) return {};
    return fail("inbox_result_conflict", ErrorKind::conflict);
  }
  if (state != "claimed" || claimedBy != owner) {
    return fail("inbox_claim_owner_mismatch", ErrorKind::conflict);
  }
  // The update goes by id alone and relies on queueMu_ having been held since the state and owner
  // were read.
  auto done = (*db)->exec(
      "UPDATE inbox SET state='done',result_json=?,last_error=?,claim_expires_at=0,updated_at=? "
      "WHERE id=?",
      result, cutError(lastError), now(), id);
  if (!done) return fail(done.error());
  return {};
}

// Keeps one row per operation key: a later call overwrites everything but created_at, so an empty
// response erases a stored one. With a blank key, the same kind and request lead to the same row,
// whatever the state.
Result<void> ManagerStore::RecordRecovery(std::string_view operationKey, std::string_view kind,
                                          std::string_view state, std::string_view request,
                                          std::string_view response, std::string_view lastError) {
  if (request.size() > kMaxRecoveryPayload || response.size() > kMaxRecoveryPayload) {
    return fail("recovery_payload_too_large");
  }
  kind = text::trim(kind);
  state = text::trim(state);
  std::string key(text::trim(operationKey));
  if (key.empty()) key = defaultOperationKey(kind, request);

  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  const std::int64_t now = this->now();
  auto recorded = (*db)->exec(
      "INSERT INTO operation_recovery(operation_key,kind,state,request_json,response_json,"
      "last_error,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(operation_key) DO "
      "UPDATE SET kind=excluded.kind,state=excluded.state,request_json=excluded.request_json,"
      "response_json=excluded.response_json,last_error=excluded.last_error,"
      "updated_at=excluded.updated_at",
      key, kind, state, request, response, cutError(lastError), now, now);
  if (!recorded) return fail(recorded.error());
  return {};
}

// A database that cannot be opened gives all zeros, which looks the same as empty queues. Outbox
// rows in state sending appear in none of these counts.
managerstore::QueueStatus ManagerStore::QueueStatus() {
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return {};
  sqlite::Database& queue = **db;
  return {
      .pending = countOrZero(queue, "SELECT COUNT(*) FROM outbox WHERE state='pending'"),
      .unknown = countOrZero(queue, "SELECT COUNT(*) FROM outbox WHERE state='unknown'"),
      .failed = countOrZero(queue, "SELECT COUNT(*) FROM outbox WHERE state='failed'"),
      .recovery = countOrZero(queue,
                              "SELECT COUNT(*) FROM operation_recovery WHERE state IN "
                              "('sending','unknown','retry')"),
      .inboxPending = countOrZero(queue, "SELECT COUNT(*) FROM inbox WHERE state='pending'"),
      .inboxClaimed = countOrZero(queue, "SELECT COUNT(*) FROM inbox WHERE state='claimed'"),
      .inboxDone = countOrZero(queue, "SELECT COUNT(*) FROM inbox WHERE state='done'"),
  };
}

// Inserts the row if it is new, then reads back by key and returns what is stored. A repeated
// command therefore gets the existing row in its present state, even when it is done and carries a
// result.
Result<InboxItem> ManagerStore::EnsureInbox(std::string_view id, std::string_view topic,
                                            std::string_view operationKey,
                                            std::string_view payload) {
  topic = text::trim(topic);
  if (topic.empty()) return fail("inbox_topic_required");
  if (payload.empty() || payload.size() > kMaxInboxPayload) return fail("inbox_payload_invalid");
  std::string key(text::trim(operationKey));
  if (key.empty()) key = defaultOperationKey(topic, payload);
  std::string rowId(text::trim(id));
  // The id is derived from the key and payload, without the topic, so the key must be settled
  // first.
  if (rowId.empty()) rowId = defaultOperationKey(key, payload);

  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  const std::int64_t now = this->now();
  auto inserted = (*db)->exec(
      "INSERT OR IGNORE INTO inbox(id,topic,operation_key,payload,state,claimed_by,"
      "claim_expires_at,attempts,result_json,last_error,created_at,updated_at) VALUES(?,?,?,?, "
      "'pending','',0,0,'','',?,?)",
      rowId, topic, key, payload, now, now);
  if (!inserted) return fail(inserted.error());
  auto stored = readInbox(**db, "operation_key=?", key);
  if (!stored) return fail(stored.error());
  // The id is taken by a row with another key: nothing was written and nothing is found.
  if (!*stored) return rowMissing("inbox");
  // A key stands for one topic and payload. Reusing it for other content is refused, since
  // returning the stored row would pass off a different command as this one.
  if ((*stored)->topic != topic || (*stored)->payload != payload) {
    return fail("inbox_idempotency_conflict");
  }
  return std::move(**stored);
}

// A blank id is an error, while an unknown id is a success with an empty optional.
Result<std::optional<InboxItem>> ManagerStore::InboxByID(std::string_view id) {
  id = text::trim(id);
  if (id.empty()) return fail("inbox_id_required");
  sync::Lock lock(queueMu_);
  auto db = queueDb();
  if (!db) return fail(db.error());
  return readInbox(**db, "id=?", id);
}

}  // namespace scanlume::managerstore
