/*
 * Checks the slot rules on a variant that arrives with its own main and second price, so that a
 * test can tell a kept price from a replaced or cleared one. The table test runs applyPriceSlots
 * over one shared price list; the last test calls priceTypeMatches directly for its edge cases.
 */
#include "cmd/connector/storegateway/price_slots.h"

#include <gtest/gtest.h>

namespace scanlume::storegateway {
namespace {

api2::Price price(std::string id, std::string name, std::string value) {
  // Positional initialisation: the values follow the order of Price's members, so reordering those
  // would silently mix up the strings.
  return api2::Price{std::move(id), std::move(name), {std::move(value)}, "RUB", "шт", ""};
}

// A variant as the 1C side sends it: its own main and second price besides the price list.
api2::Product pushed(std::vector<api2::Price> prices) {
  api2::Product product;
  product.external_id = "milk";
  api2::Variant& v = product.variants.emplace().emplace_back();
  v.prices = std::move(prices);
  v.price_found = true;
  v.retail_price = {"1.00"};
  v.price_type = "sent";
  v.currency = "RUB";
  v.second_price_found = true;
  v.second_price = {"2.00"};
  v.second_price_type = "sent";
  return product;
}

// The second and third prices share a name apart from case, so the name case proves that the
// earlier one (89.90, not 95.00) wins. The padded id of the second proves the trimming. In the
// case with both id and name, the name alone would have picked 80.00.
TEST(PriceSlotsTest, SlotsPickTheFirstMatchingPrice) {
  const std::vector<api2::Price> prices = {price("000000002", "Оптовая", "80.00"),
                                           price(" 000000001 ", "РОЗНИЧНАЯ", "89.90"),
                                           price("000000003", "Розничная", "95.00")};
  struct Case {
    const char* name;
    PriceSlot slot1, slot2;
    bool mainFound;
    std::string main, mainType;
    bool secondFound;
    std::string second;
  } cases[] = {
      {"by id, padded in the list", {"000000001", ""}, {}, true, "89.90", "РОЗНИЧНАЯ", false, ""},
      {"by name in any case", {"", "розничная"}, {}, true, "89.90", "РОЗНИЧНАЯ", false, ""},
      {"id wins over name", {"000000003", "Оптовая"}, {}, true, "95.00", "Розничная", false, ""},
      {"no first slot keeps the sent price",
       {},
       {"000000002", ""},
       true,
       "1.00",
       "sent",
       true,
       "80.00"},
      {"one price fills both slots",
       {"000000002", ""},
       {"000000002", ""},
       true,
       "80.00",
       "Оптовая",
       true,
       "80.00"},
      {"no match clears the main price", {"999", ""}, {"998", ""}, false, "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh product, since applyPriceSlots changes its items in place.
    std::vector<api2::Product> items = {pushed(prices)};
    applyPriceSlots(items, c.slot1, c.slot2);
    const api2::Variant& v = items[0].variants->at(0);
    EXPECT_EQ(v.price_found, c.mainFound);
    EXPECT_EQ(v.retail_price.text, c.main);
    EXPECT_EQ(v.price_type, c.mainType);
    EXPECT_EQ(v.currency, c.mainFound ? "RUB" : "");
    EXPECT_EQ(v.second_price_found, c.secondFound);
    EXPECT_EQ(v.second_price.text, c.second);
    // "Оптовая" is the one type that the second slot matches in these cases; the "sent" second
    // price must be gone in all of them.
    EXPECT_EQ(v.second_price_type, c.secondFound ? "Оптовая" : "");
  }
}

TEST(PriceSlotsTest, EmptySlotMatchesNothing) {
  // An unset slot must not match a price whose id and name are empty too.
  EXPECT_FALSE(priceTypeMatches({}, price("", "", "1")));
  EXPECT_TRUE(priceTypeMatches({"abc", ""}, price(" ABC ", "", "1")));
  EXPECT_FALSE(priceTypeMatches({"abc", "x"}, price("abd", "x", "1")));
}

}  // namespace
}  // namespace scanlume::storegateway
