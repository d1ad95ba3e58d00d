/*
 * Exercises the delta path of the catalog store against a real database file: batches go in
 * through ApplyChanges, and the results are read back through lookups, exports, the status and the
 * raw marker rows. Each test starts from a snapshot at revision 100 holding one product, so the
 * revisions in a batch decide what is written. The tests pin two separate guards: a marker per id,
 * revision and token stops a repeat, and the revision recorded per product stops older data.
 */
#include <gtest/gtest.h>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::CatalogTest;
using testing::item;

class DeltaTest : public testing::CatalogTest {
 protected:
  // After this, a change to p is written only from revision 101 up, while an id with no recorded
  // revision is accepted from 1.
  void SetUp() override {
    CatalogTest::SetUp();
    loadSnapshot({item("p", {"1"}, "1.00", 40)}, 100);  // p's revision is raised to 100
  }

  // The default of 0 never lowers the stored revision, because the store keeps the larger of the
  // two. A failed ASSERT here ends only this helper, not the calling test.
  void apply(const std::vector<api2::Product>& items, std::int64_t currentRevision = 0) {
    auto applied = store().ApplyChanges(items, currentRevision);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  std::string priceOf(std::string_view barcode) { return lookup(barcode).RetailPrice; }
  std::vector<std::string> markers() {
    return rows(
        "SELECT external_id,revision,change_token FROM applied_changes "
        "ORDER BY external_id,revision,change_token");
  }
};

TEST_F(DeltaTest, ABatchAppliedTwiceIsWrittenOnce) {
  const std::vector<api2::Product> batch{item("q", {"2"}, "2.00", 101),
                                         item("p", {"1"}, "3.00", 102)};
  apply(batch, 102);
  EXPECT_EQ(priceOf("1"), "3.00");
  EXPECT_EQ(markers(), (std::vector<std::string>{"p|102|t102", "q|101|t101"}));

  // An error is set so that the repeat can be seen to clear it, though it writes no product.
  store().SetError("source down");
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(
        db->exec("UPDATE variants SET retail_price='9.99'"));  // a second write would undo this
  }
  clock_.advance(std::chrono::minutes(1));
  // Both markers are found, so no product is written, but the status rows still are: the times
  // move on a minute and the revision stays max(102, 90) = 102.
  apply(batch, 90);
  EXPECT_EQ(priceOf("1"), "9.99");
  EXPECT_EQ(markers().size(), 2u);
  catalogdb::Status status = store().Status();
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(status.CurrentRevision, 102);
  EXPECT_EQ(status.LastDeltaSyncAt, "2024-01-01T00:01:00Z");
  EXPECT_EQ(status.LastSuccessfulSyncAt, "2024-01-01T00:01:00Z");
}

TEST_F(DeltaTest, AnEmptyBatchOnlyRaisesTheRevision) {
  apply({}, 142);
  EXPECT_EQ(store().Status().CurrentRevision, 142);
  apply({}, 138);
  EXPECT_EQ(store().Status().CurrentRevision, 142);
  EXPECT_TRUE(markers().empty());
}

TEST_F(DeltaTest, ChangesApplyInOrderOfRevisionAndOnlyOverOlderOnes) {
  // Given newest first; the store sorts by revision, so 103 is written and then replaced by 105.
  apply({item("a", {"5"}, "5.00", 105), item("a", {"5"}, "3.00", 103)});
  EXPECT_EQ(priceOf("5"), "5.00");
  EXPECT_EQ(markers(), (std::vector<std::string>{"a|103|t103", "a|105|t105"}));

  // No marker has this token, but 105 is not newer than 105, so the price stays and only a marker
  // is added. The second copy finds that marker within the same transaction, giving three rows,
  // not four.
  api2::Product sameRevision = item("a", {"5"}, "7.00", 105);
  sameRevision.change_token = "other";
  apply({sameRevision, sameRevision});
  EXPECT_EQ(priceOf("5"), "5.00");
  EXPECT_EQ(markers().size(), 3u);

  apply({item("p", {"1"}, "8.00", 90)});  // below the snapshot's revision 100
  EXPECT_EQ(priceOf("1"), "1.00");
  apply({item("p", {"1"}, "8.00", 101)});
  EXPECT_EQ(priceOf("1"), "8.00");
}

TEST_F(DeltaTest, ADeletionHoldsAgainstOlderChanges) {
  api2::Product deleted = item("p", {}, "", 110);
  deleted.deleted = true;
  apply({deleted});
  EXPECT_FALSE(lookup("1").Found);
  // The deletion leaves revision 110 recorded for p, so 109 is refused and 111 brings the product
  // back.
  apply({item("p", {"1"}, "1.00", 109)});
  EXPECT_FALSE(lookup("1").Found);
  apply({item("p", {"1"}, "1.00", 111)});
  EXPECT_TRUE(lookup("1").Found);
}

TEST_F(DeltaTest, APaddedIdMeetsTheRevisionOfTheStoredProduct) {
  apply({item("p", {"1"}, "6.00", 120)});
  // The revision is looked up by the trimmed id, so 115 loses to 120; the marker keeps the id as
  // sent, spaces included.
  apply({item(" p ", {"1"}, "2.00", 115)});
  EXPECT_EQ(priceOf("1"), "6.00");
  EXPECT_EQ(markers(), (std::vector<std::string>{" p |115|t115", "p|120|t120"}));
  apply({item(" p ", {"1"}, "7.00", 121)});
  EXPECT_EQ(priceOf("1"), "7.00");
}

// Sorting puts revision 0 ahead of 101, so the batch fails before product a is reached, and
// neither revision 200 nor the cleared error is stored.
TEST_F(DeltaTest, AnInvalidRevisionFailsTheWholeBatch) {
  store().SetError("kept");
  auto applied =
      store().ApplyChanges({item("a", {"5"}, "5.00", 101), item("b", {"6"}, "", 0)}, 200);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "delta product b has invalid revision 0");
  EXPECT_TRUE(applied.error().is(ErrorKind::invalidInput));
  EXPECT_FALSE(lookup("5").Found);
  EXPECT_TRUE(markers().empty());
  EXPECT_EQ(store().Status().CurrentRevision, 100);
  EXPECT_EQ(store().Status().LastError, "kept");
}

// Another writer (here: another process's connection) has a transaction open: lookups and
// exports neither wait for it nor see its uncommitted rows.
TEST_F(DeltaTest, ReadersSeeTheLastCommittedStateWhileAWriteIsOpen) {
  auto other = sqlite::Database::open(path());
  ASSERT_TRUE(other);
  auto tx = other->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("UPDATE variants SET retail_price='99.99'"));
  ASSERT_TRUE(tx->exec("DELETE FROM barcodes"));
  EXPECT_EQ(priceOf("1"), "1.00");
  auto exported = store().ExportAll();
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->front().variants->front().retail_price.text, "1.00");
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(lookup("1").Found);
}

// Lookups keep their readers' snapshots between calls; a write must not leave the log pinned
// by them, or it could never be checkpointed and started over.
TEST_F(DeltaTest, ReadersLetTheLogBeCheckpointedAfterAWrite) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(priceOf("1"), "1.00");
  apply({item("p", {"1"}, "2.00", 101)});
  EXPECT_EQ(priceOf("1"), "2.00");
  // No lookup follows this write, so the checkpoint meets whatever the previous lookup left open.
  apply({item("p", {"1"}, "3.00", 102)});
  // busy|log frames|checkpointed frames: 0 busy means no reader held the log back.
  EXPECT_EQ(rows("PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0|0|0"});
  EXPECT_EQ(priceOf("1"), "3.00");
}

TEST_F(DeltaTest, PruningRemovesOnlyConfirmedMarkers) {
  apply({item("a", {"5"}, "5.00", 101), item(" b ", {"6"}, "5.00", 102)});
  // Only the first entry matches a row: an unknown marker is no error, and T101 differs from t101
  // by case.
  ASSERT_TRUE(
      store().PruneAcknowledged({{" b ", 102, "t102"}, {"zz", 1, "t"}, {"a", 101, "T101"}}));
  EXPECT_EQ(markers(), std::vector<std::string>{"a|101|t101"});
}

}  // namespace
}  // namespace scanlume::catalogdb
