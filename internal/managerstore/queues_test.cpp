/*
 * Runs the queue methods against a store from the StoreTest fixture and checks both what they
 * return and what ends up in the tables. Time is moved through clock_, so retry delays and leases
 * are tested to the second without waiting. Outbox tests follow a message from Enqueue through
 * claim, retry, failure and completion; inbox tests follow a command from EnsureInbox through
 * claim and completion. The last test covers the recovery journal.
 */
#include "internal/managerstore/store_test_support.h"

namespace scanlume::managerstore {
namespace {

using namespace std::chrono_literals;

class QueuesTest : public StoreTest {
 protected:
  // Reads one value straight from the queue database, for columns and row counts that the store's
  // own methods do not return.
  std::string queueScalar(std::string_view sql) {
    auto queue = raw(store_->queuePath());
    return scalar(queue, sql);
  }
};

TEST_F(QueuesTest, EnqueueIsIdempotentAndLimited) {
  // The id is trimmed to m1 and, as no key is given, m1 becomes the key as well.
  ASSERT_TRUE(store_->Enqueue(" m1 ", "retail_history_v1", "", "p"));
  ASSERT_TRUE(store_->Enqueue("m1", "retail_history_v1", "other-key", "p2"));
  ASSERT_TRUE(store_->Enqueue("m2", "retail_history_v1", "m1", "p3"));  // key taken by m1
  // A single entry shows that both later calls were dropped, and the payload p that the first one
  // was not overwritten.
  EXPECT_EQ(queueScalar("SELECT group_concat(id||'/'||operation_key||'/'||payload) FROM outbox"),
            "m1/m1/p");

  ASSERT_TRUE(store_->Enqueue("", "t", "", "body"));
  EXPECT_EQ(queueScalar("SELECT id FROM outbox WHERE topic='t'"), defaultOperationKey("t", "body"));

  // Exactly 16 MiB is accepted; one byte more is refused and leaves no row.
  ASSERT_TRUE(store_->Enqueue("big", "t", "", std::string(16 * 1024 * 1024, 'x')));
  auto tooBig = store_->Enqueue("bigger", "t", "", std::string(16 * 1024 * 1024 + 1, 'x'));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message, "outbox_payload_too_large");
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM outbox WHERE id='bigger'"), "0");
}

TEST_F(QueuesTest, OutboxClaimsOldestDueRowOfTheTopic) {
  ASSERT_TRUE(store_->Enqueue("b", "t", "", "pb"));
  ASSERT_TRUE(store_->Enqueue("a", "t", "", "pa"));  // same second: id order
  ASSERT_TRUE(store_->Enqueue("z", "other", "", "pz"));
  // The step of one second gives c a later created_at, so it is ordered by time and not by id.
  clock_.advance(1s);
  ASSERT_TRUE(store_->Enqueue("c", "t", "", "pc"));

  auto first = store_->ClaimOutbox(" t ");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, "a");
  EXPECT_EQ((*first)->payload, "pa");
  EXPECT_EQ((*first)->attempts, 1);
  EXPECT_EQ((*store_->ClaimOutbox("t"))->id, "b");
  EXPECT_EQ((*store_->ClaimOutbox("t"))->id, "c");
  // All three rows of the topic are now in state sending, and z belongs to another topic, so the
  // claim succeeds with nothing in it.
  EXPECT_FALSE(*store_->ClaimOutbox("t"));
  EXPECT_EQ(store_->ClaimOutbox(" ").error().message, "outbox_topic_required");
}

TEST_F(QueuesTest, RetryDelaysAndFailureAndCompletion) {
  ASSERT_TRUE(store_->Enqueue("m", "t", "", "p"));
  ASSERT_TRUE(*store_->ClaimOutbox("t"));

  // Two bounds are tried at once: the delay of 0 is raised to one second, and the error text of
  // 5000 characters is cut to 2000.
  ASSERT_TRUE(store_->RetryOutbox(" m ", std::string(5000, 'e'), 0s));  // at least a second
  EXPECT_EQ(queueScalar("SELECT length(last_error) FROM outbox"), "2000");
  EXPECT_FALSE(*store_->ClaimOutbox("t"));
  clock_.advance(1s);
  auto again = store_->ClaimOutbox("t");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->attempts, 2);

  // The largest delay there is must still give a time in the future; a sum that overflowed could
  // land in the past and make the row due at once.
  ASSERT_TRUE(store_->RetryOutbox("m", "", std::chrono::nanoseconds::max()));
  EXPECT_GT(std::stoll(queueScalar("SELECT available_at FROM outbox")), nowSeconds());
  // The row is already pending, so this replaces the earlier retry time. It comes due at 90
  // seconds exactly: not at 89, but one second later.
  ASSERT_TRUE(store_->RetryOutbox("m", "later", 90s));
  clock_.advance(89s);
  EXPECT_FALSE(*store_->ClaimOutbox("t"));
  clock_.advance(1s);
  ASSERT_TRUE(*store_->ClaimOutbox("t"));

  ASSERT_TRUE(store_->FailOutbox("m", "server_http_400"));
  // An hour is far beyond the longest retry delay of 300 seconds, so it is the failed state and
  // not the time that keeps the row from being claimed.
  clock_.advance(1h);
  EXPECT_FALSE(*store_->ClaimOutbox("t"));
  EXPECT_EQ(store_->QueueStatus().failed, 1);

  ASSERT_TRUE(store_->CompleteOutbox("m"));
  ASSERT_TRUE(store_->CompleteOutbox("m"));  // gone already: still fine
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(QueuesTest, InboxLeasesAreClamped) {
  struct Case {
    std::chrono::nanoseconds lease;
    std::int64_t seconds;
  };
  // The first four leases are out of range and get the default of 300 seconds; the last two sit
  // exactly on the bounds and are kept.
  const Case cases[] = {{10s, 300}, {2h, 300}, {0s, 300}, {-1s, 300}, {30s, 30}, {30min, 1800}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "cmd" + std::to_string(n++);
    // The clock stands still, so the rows of earlier rounds remain claimed and the new one is the
    // only row that can be taken.
    ASSERT_TRUE(store_->EnsureInbox(id, "onec_order_command_v1", id, "{}"));
    auto claimed = store_->ClaimInbox("onec_order_command_v1", "client", c.lease);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, id);
    EXPECT_EQ((*claimed)->claimExpiresAt - nowSeconds(), c.seconds) << c.lease.count();
  }
}

TEST_F(QueuesTest, LapsedClaimGoesToTheNextClaimer) {
  auto entered = store_->EnsureInbox("cmd", "orders", "", "{\"n\":1}");
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->state, "pending");
  auto first = store_->ClaimInbox("orders", "alpha", 30s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->state, "claimed");
  EXPECT_EQ((*first)->claimedBy, "alpha");
  EXPECT_EQ((*first)->attempts, 1);
  EXPECT_EQ((*first)->payload, "{\"n\":1}");
  // A live lease hides the row from other owners: beta gets an empty claim, not an error.
  EXPECT_FALSE(*store_->ClaimInbox("orders", "beta", 30s));

  // At 29 seconds the lease has one second left. At 30 the expiry equals now, which already counts
  // as lapsed.
  clock_.advance(29s);
  EXPECT_FALSE(*store_->ClaimInbox("orders", "beta", 30s));
  clock_.advance(1s);
  auto second = store_->ClaimInbox("orders", "beta", 30s);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->claimedBy, "beta");
  EXPECT_EQ((*second)->attempts, 2);

  // The row now belongs to beta, so the late report from alpha is refused and must leave the claim
  // as it is.
  auto late = store_->CompleteInbox("cmd", "alpha", "", "{}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "inbox_claim_owner_mismatch");
  EXPECT_TRUE(late.error().is(ErrorKind::conflict));
  EXPECT_EQ(store_->InboxByID("cmd").value()->state, "claimed");
  EXPECT_EQ(store_->ClaimInbox(" ", "x", 30s).error().message, "inbox_claim_invalid");
  EXPECT_EQ(store_->ClaimInbox("orders", "", 30s).error().message, "inbox_claim_invalid");
}

// A retry time and a lease set while the clock ran a year ahead would hold their rows for the
// year once the clock is put right: both count as due. Those set after it wait as ever.
TEST_F(QueuesTest, RetriesAndLeasesSetUnderAClockThatRanAheadAreDue) {
  const clock::SystemTime real = clock_.now();
  ASSERT_TRUE(store_->Enqueue("m", "t", "", "p"));
  ASSERT_TRUE(store_->EnsureInbox("cmd", "orders", "", "{}"));
  ASSERT_TRUE(*store_->ClaimOutbox("t"));
  // The retry time and the lease end are stored about a year ahead of the real time, well past the
  // horizons of 300 and 1800 seconds that the claims allow.
  clock_.setNow(real + 24h * 365);
  ASSERT_TRUE(store_->RetryOutbox("m", "later", 300s));
  ASSERT_TRUE(*store_->ClaimInbox("orders", "alpha", 30min));
  clock_.setNow(real);

  auto retried = store_->ClaimOutbox("t");
  ASSERT_TRUE(retried && *retried);
  EXPECT_EQ((*retried)->attempts, 2);
  auto reclaimed = store_->ClaimInbox("orders", "beta", 30min);
  ASSERT_TRUE(reclaimed && *reclaimed);
  EXPECT_EQ((*reclaimed)->claimedBy, "beta");
  EXPECT_EQ((*reclaimed)->attempts, 2);

  // The longest delay and lease set now are waited out in full.
  ASSERT_TRUE(store_->RetryOutbox("m", "later", 1h));
  // The hour is cut to 300 seconds, which puts the row exactly on the horizon. The claim tests for
  // a time greater than now plus 300, so this row must wait.
  EXPECT_EQ(std::stoll(queueScalar("SELECT available_at FROM outbox")), nowSeconds() + 300);
  clock_.advance(299s);
  EXPECT_FALSE(*store_->ClaimOutbox("t"));
  EXPECT_FALSE(*store_->ClaimInbox("orders", "gamma", 30min));
  clock_.advance(1s);
  EXPECT_TRUE(*store_->ClaimOutbox("t"));
  // 300 seconds have passed since beta's claim, and 1800 - 301 = 1499 more make 1799, one second
  // short of the lease. The next step reaches 1800 and the row goes to gamma.
  clock_.advance(30min - 301s);
  EXPECT_FALSE(*store_->ClaimInbox("orders", "gamma", 30min));
  clock_.advance(1s);
  EXPECT_TRUE(*store_->ClaimInbox("orders", "gamma", 30min));
}

TEST_F(QueuesTest, CompletionIsIdempotentForTheSameResult) {
  ASSERT_TRUE(store_->EnsureInbox("cmd", "orders", "", "{}"));
  ASSERT_TRUE(*store_->ClaimInbox("orders", "alpha", 5min));
  clock_.advance(10min);  // the lease ran out, but nobody claimed the row again
  ASSERT_TRUE(store_->CompleteInbox(" cmd ", " alpha ", std::string(3000, 'e'), "{\"ok\":1}"));
  auto done = store_->InboxByID("cmd");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->state, "done");
  EXPECT_EQ((*done)->result, "{\"ok\":1}");
  EXPECT_EQ((*done)->lastError.size(), 2000u);
  EXPECT_EQ((*done)->claimExpiresAt, 0);

  // Neither the owner nor the empty error text matches the first report; the equal result is
  // enough.
  EXPECT_TRUE(store_->CompleteInbox("cmd", "anyone", "", "{\"ok\":1}"));
  struct Case {
    const char* id;
    const char* owner;
    std::string result;
    const char* error;
    ErrorKind kind;
  };
  // The oversized result names a row that is already done, yet it fails as too large and not as a
  // conflict, because the size is checked before the row is read.
  for (const Case& c :
       {Case{"cmd", "alpha", "{\"ok\":2}", "inbox_result_conflict", ErrorKind::conflict},
        Case{"nope", "alpha", "{}", "inbox_not_found", ErrorKind::notFound},
        Case{" ", "alpha", "{}", "inbox_complete_invalid", ErrorKind::invalidInput},
        Case{"cmd", " ", "{}", "inbox_complete_invalid", ErrorKind::invalidInput},
        Case{"cmd", "alpha", std::string(2 * 1024 * 1024 + 1, 'r'), "inbox_result_too_large",
             ErrorKind::tooLarge}}) {
    auto completed = store_->CompleteInbox(c.id, c.owner, "", c.result);
    ASSERT_FALSE(completed) << c.error;
    EXPECT_EQ(completed.error().message, c.error);
    EXPECT_EQ(completed.error().kind, c.kind) << c.error;
  }
  // None of the refused reports may have changed the stored result.
  EXPECT_EQ(store_->InboxByID("cmd").value()->result, "{\"ok\":1}");
  EXPECT_EQ(store_->QueueStatus().inboxDone, 1);
}

TEST_F(QueuesTest, EnsureInboxReturnsTheStoredRowOrAConflict) {
  // With both id and key blank, the key comes from the trimmed topic and the payload, and the id
  // then comes from that key and the payload.
  auto first = store_->EnsureInbox("", " orders ", "", "payload");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->operationKey, defaultOperationKey("orders", "payload"));
  EXPECT_EQ(first->id, defaultOperationKey(first->operationKey, "payload"));

  // The key decides which row is meant: the new id is ignored and the stored row comes back with
  // its first id.
  auto repeated = store_->EnsureInbox("another-id", "orders", first->operationKey, "payload");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->id, first->id);

  struct Case {
    const char* topic;
    std::string payload;
    const char* error;
  };
  // The first two cases reuse the stored key with another payload or topic. The other three fail
  // on their arguments before the database is touched.
  for (const Case& c :
       {Case{"orders", "changed", "inbox_idempotency_conflict"},
        Case{"other", "payload", "inbox_idempotency_conflict"},
        Case{" ", "payload", "inbox_topic_required"}, Case{"orders", "", "inbox_payload_invalid"},
        Case{"orders", std::string(2 * 1024 * 1024 + 1, 'p'), "inbox_payload_invalid"}}) {
    auto entered = store_->EnsureInbox("", c.topic, first->operationKey, c.payload);
    ASSERT_FALSE(entered) << c.error;
    EXPECT_EQ(entered.error().message, c.error);
  }
  EXPECT_TRUE(store_->EnsureInbox("max", "orders", "", std::string(2 * 1024 * 1024, 'p')));
  // An id already held by a row of another key: nothing is written and the key finds no row.
  EXPECT_FALSE(store_->EnsureInbox(first->id, "orders", "another-key", "payload"));
  // Only the first row and max were written, so the conflicts and refusals above left nothing
  // behind.
  EXPECT_EQ(store_->QueueStatus().inboxPending, 2);
  EXPECT_FALSE(*store_->InboxByID("missing"));
  EXPECT_EQ(store_->InboxByID(" ").error().message, "inbox_id_required");
}

TEST_F(QueuesTest, RecoveryJournalKeepsOneRowPerKey) {
  // The blank key is derived from kind and request. The second call trims its kind to the same
  // text and so updates this row instead of adding one.
  ASSERT_TRUE(store_->RecordRecovery("", "retail", "sending", "req", "", ""));
  clock_.advance(5s);
  ASSERT_TRUE(store_->RecordRecovery("", " retail ", "retry", "req", "", std::string(5000, 'e')));
  EXPECT_EQ(queueScalar("SELECT COUNT(*) FROM operation_recovery"), "1");
  EXPECT_EQ(queueScalar("SELECT operation_key FROM operation_recovery"),
            defaultOperationKey("retail", "req"));
  // The difference of 5 shows that the update moved updated_at and left created_at at the first
  // call.
  EXPECT_EQ(queueScalar("SELECT updated_at-created_at FROM operation_recovery"), "5");
  EXPECT_EQ(queueScalar("SELECT length(last_error) FROM operation_recovery"), "2000");

  ASSERT_TRUE(store_->RecordRecovery("k2", "retail", "unknown", "r", "resp", ""));
  ASSERT_TRUE(store_->RecordRecovery("k3", "retail", "completed", "r", "resp", ""));
  // The derived-key row in state retry and k2 in state unknown are counted; k3 is completed and is
  // not.
  EXPECT_EQ(store_->QueueStatus().recovery, 2);
  // Completing k2 overwrites the whole entry: its stored response becomes empty and the recovery
  // count falls from 2 to 1.
  ASSERT_TRUE(store_->RecordRecovery("k2", "retail", "completed", "r", "", ""));
  EXPECT_EQ(queueScalar("SELECT response_json FROM operation_recovery WHERE operation_key='k2'"),
            "");
  EXPECT_EQ(store_->QueueStatus().recovery, 1);

  // The request is tiny here, so it is the response alone that breaks the limit.
  auto tooBig = store_->RecordRecovery("k4", "retail", "sending", "r",
                                       std::string(2 * 1024 * 1024 + 1, 'x'), "");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message, "recovery_payload_too_large");
}

}  // namespace
}  // namespace scanlume::managerstore
