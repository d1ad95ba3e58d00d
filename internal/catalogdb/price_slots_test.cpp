#include <gtest/gtest.h>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;

api2::Price price(std::string id, std::string name) {
  return api2::Price{std::move(id), std::move(name), api2::Decimal{"1.00"}, "RUB", "pcs", ""};
}

class PriceSlotsTest : public testing::CatalogTest {};

TEST_F(PriceSlotsTest, SavedSlotsReadBackTrimmedAndInitialised) {
  EXPECT_EQ(store().PriceTypeSlots(), PriceSlots{});
  ASSERT_TRUE(store().SavePriceTypeSlots(
      {.initialised = false, .price_type_2_id = " promo ", .price_type_2_name = " Акция "}));
  EXPECT_EQ(
      store().PriceTypeSlots(),
      (PriceSlots{.initialised = true, .price_type_2_id = "promo", .price_type_2_name = "Акция"}));
  EXPECT_EQ(rows("SELECT value FROM catalog_meta WHERE key='manager_price_slots_initialized'"),
            std::vector<std::string>{"1"});
}

TEST_F(PriceSlotsTest, OnlyTheExactMarkCountsAsInitialised) {
  ASSERT_TRUE(store().SavePriceTypeSlots({.price_type_1_id = "retail"}));
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("UPDATE catalog_meta SET value='1 ' WHERE key=?",
                       std::string_view("manager_price_slots_initialized")));
  const PriceSlots slots = store().PriceTypeSlots();
  EXPECT_FALSE(slots.initialised);
  EXPECT_EQ(slots.price_type_1_id, "retail");
}

TEST_F(PriceSlotsTest, PriceTypesAreDistinctIdsWithTheGreatestNameInNameOrder) {
  EXPECT_EQ(store().PriceTypes().value(), std::vector<api2::PriceType>{});
  api2::Product first = item("a", {"1"});
  first.variants->front().prices = {price("retail", "Розница"), price("Retail", "Другая"),
                                    price("whole", "b опт")};
  api2::Product second = item("b", {"2"});
  second.variants->front().prices = {price("retail", "Розница 2"), price("promo", "B опт")};
  loadSnapshot({first, second});
  EXPECT_EQ(store().PriceTypes().value(), (std::vector<api2::PriceType>{
                                              {"promo", "", "B опт"},
                                              {"whole", "", "b опт"},
                                              {"Retail", "", "Другая"},
                                              {"retail", "", "Розница 2"},
                                          }));
}

TEST_F(PriceSlotsTest, AClosedStoreReadsEmptyAndRefusesTheRest) {
  ASSERT_TRUE(store().Close());
  EXPECT_EQ(store().PriceTypeSlots(), PriceSlots{});
  EXPECT_EQ(store().SavePriceTypeSlots({}).error().message, "catalog database is closed");
  EXPECT_EQ(store().PriceTypes().error().message, "catalog database is closed");
}

}  // namespace
}  // namespace scanlume::catalogdb
