/*
 * Tests saving and reading the two price type slots, and listing the price types of a loaded
 * catalog. The deadlines run on the fixture's manual clock, so a limit passes only when a test
 * advances that clock. Two tests open a second connection to the same file, one to alter a stored
 * value and one to hold the write lock against the store.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/catalogdb/test_support.h"
#include "internal/clock/counting_clock.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;

api2::Price slotPrice(std::string id, std::string name) {
  return api2::Price{std::move(id), std::move(name), api2::Decimal{"1.00"}, "RUB", "pcs", ""};
}

class PriceSlotsTest : public testing::CatalogTest {
 protected:
  // Ten seconds on the fixture's manual clock, which moves only when the test moves it.
  clock::Deadline limit() { return clock::Deadline(clock_, std::chrono::seconds(10)); }
};

TEST_F(PriceSlotsTest, SavedSlotsReadBackTrimmedAndInitialised) {
  EXPECT_EQ(store().PriceTypeSlots(limit()), PriceSlots{});
  // The flag is passed as false and slot 1 is not given: the save still sets the mark, and slot 1
  // reads back empty.
  ASSERT_TRUE(store().SavePriceTypeSlots(
      limit(),
      {.initialised = false, .price_type_2_id = " promo ", .price_type_2_name = " Акция "}));
  EXPECT_EQ(
      store().PriceTypeSlots(limit()),
      (PriceSlots{.initialised = true, .price_type_2_id = "promo", .price_type_2_name = "Акция"}));
  EXPECT_EQ(rows("SELECT value FROM catalog_meta WHERE key='manager_price_slots_initialized'"),
            std::vector<std::string>{"1"});
}

TEST_F(PriceSlotsTest, OnlyTheExactMarkCountsAsInitialised) {
  ASSERT_TRUE(store().SavePriceTypeSlots(limit(), {.price_type_1_id = "retail"}));
  // A save writes only "1" as the mark, so the inexact "1 " has to be put there through another
  // connection.
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("UPDATE catalog_meta SET value='1 ' WHERE key=?",
                       std::string_view("manager_price_slots_initialized")));
  const PriceSlots slots = store().PriceTypeSlots(limit());
  EXPECT_FALSE(slots.initialised);
  EXPECT_EQ(slots.price_type_1_id, "retail");
}

TEST_F(PriceSlotsTest, PriceTypesAreDistinctIdsWithTheGreatestNameInNameOrder) {
  EXPECT_EQ(store().PriceTypes(limit()).value(), std::vector<api2::PriceType>{});
  api2::Product first = item("a", {"1"});
  // "retail" and "Retail" differ only in case and must stay two types. The second product gives
  // "retail" another name, and "Розница 2" is greater than "Розница", so it is the one listed.
  first.variants->front().prices = {slotPrice("retail", "Розница"), slotPrice("Retail", "Другая"),
                                    slotPrice("whole", "b опт")};
  api2::Product second = item("b", {"2"});
  second.variants->front().prices = {slotPrice("retail", "Розница 2"), slotPrice("promo", "B опт")};
  loadSnapshot({first, second});
  // "B опт" and "b опт" are equal once lower-cased, so the ids decide: promo comes before whole.
  EXPECT_EQ(store().PriceTypes(limit()).value(), (std::vector<api2::PriceType>{
                                                     {"promo", "", "B опт"},
                                                     {"whole", "", "b опт"},
                                                     {"Retail", "", "Другая"},
                                                     {"retail", "", "Розница 2"},
                                                 }));
}

TEST_F(PriceSlotsTest, AClosedStoreReadsEmptyAndRefusesTheRest) {
  ASSERT_TRUE(store().Close());
  EXPECT_EQ(store().PriceTypeSlots(limit()), PriceSlots{});
  EXPECT_EQ(store().SavePriceTypeSlots(limit(), {}).error().message, "catalog database is closed");
  EXPECT_EQ(store().PriceTypes(limit()).error().message, "catalog database is closed");
}

TEST_F(PriceSlotsTest, NothingStartsOnceTheLimitHasPassed) {
  ASSERT_TRUE(store().SavePriceTypeSlots(limit(), {.price_type_1_id = "retail"}));
  // Made before the clock moves: 11 seconds later its 10 are used up, while a new limit() counts
  // from the moved clock.
  const clock::Deadline passed = limit();
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(store().PriceTypeSlots(passed), PriceSlots{});
  EXPECT_EQ(store().PriceTypes(passed).error().message, "context deadline exceeded");
  EXPECT_EQ(store().SavePriceTypeSlots(passed, {.price_type_1_id = "promo"}).error().message,
            "context deadline exceeded");
  // The value of the first save is still there, so the refused save of "promo" wrote nothing.
  EXPECT_EQ(store().PriceTypeSlots(limit()).price_type_1_id, "retail");
}

TEST_F(PriceSlotsTest, ASaveWaitingForAnotherWritersLockEndsAtTheLimitAndWritesNothing) {
  auto other = sqlite::Database::open(path());
  ASSERT_TRUE(other);
  // This open transaction keeps the store's writer waiting until the rollback below, which comes
  // only after the save has ended.
  auto held = other->begin();
  ASSERT_TRUE(held);
  clock::CountingClock counting(clock_);
  const clock::Deadline deadline(counting, std::chrono::seconds(5));
  auto saved = std::async(std::launch::async, [&] {
    return store().SavePriceTypeSlots(deadline, {.price_type_1_id = "retail"});
  });
  // Made, checked before the save, then asked again while it waits for the lock.
  counting.waitForReadings(3);
  // Six seconds exceed the limit of five, so the waiting save gives up the next time it asks its
  // deadline.
  clock_.advance(std::chrono::seconds(6));
  const auto result = saved.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  ASSERT_TRUE(held->rollback());
  EXPECT_EQ(store().PriceTypeSlots(limit()), PriceSlots{});
}

}  // namespace
}  // namespace scanlume::catalogdb
