/*
 * Pins down the rules for stock sums, fallback keys, hashes, attribute JSON and variant merging.
 * The small builders available and variant fill just the fields a case needs. Everything runs on
 * in-memory records, with no database involved, and many of the expected values sit exactly on a
 * limit or show which of two competing inputs wins.
 */
#include "internal/catalogdb/product_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scanlume::catalogdb {
namespace {

// With the default quantity, a blank value leaves the stock with nothing to add.
api2::Stock available(std::string value, std::string quantity = "") {
  api2::Stock stock;
  stock.warehouse_id = "w";
  stock.available = api2::Decimal{std::move(value)};
  stock.quantity = api2::Decimal{std::move(quantity)};
  return stock;
}

struct SumCase {
  std::vector<api2::Stock> stocks;
  std::optional<std::string> sum;
};

TEST(SumStock, AddsExactlyAndRoundsToSixDecimals) {
  // In the fourth row the blank available falls back to quantity, so 2.5 + 1.5 gives "4". Halves
  // at the seventh decimal round away from zero, and a negative sum that rounds to zero loses its
  // sign. 1e1000 is still read and cancels exactly against its negative, whereas 1e1001 does not
  // count as a number.
  const SumCase cases[] = {
      {{available("0.1"), available("0.2")}, "0.3"},
      {{available("1/3")}, "0.333333"},
      {{available("2/3")}, "0.666667"},
      {{available("2.5"), available(" ", "1.5")}, "4"},
      {{available("1e3"), available("-0.5")}, "999.5"},
      {{available("0.0000005")}, "0.000001"},
      {{available("-0.0000005")}, "-0.000001"},
      {{available("-0.0000004")}, "0"},
      {{available("007.50"), available("+2")}, "9.5"},
      {{available("12,5"), available("abc"), available("1/0"), available("1e1001")}, std::nullopt},
      {{available("1e1000"), available("-1e1000"), available("1e-1000")}, "0"},
      {{available(""), available(" ")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const SumCase& c : cases) {
    // The message names a failing row by its first value; the empty check keeps the row without
    // stocks from being indexed.
    EXPECT_EQ(sumStock(c.stocks), c.sum) << (c.stocks.empty() ? "" : c.stocks[0].available.text);
  }
}

TEST(Keys, FallBackInTheirOrder) {
  EXPECT_EQ(stockKey({" W1 ", "Main", {}, {}}), "w1");
  // Lower-casing has to cover Cyrillic letters, not just ASCII.
  EXPECT_EQ(stockKey({" ", " Склад ", {}, {}}), "склад");
  EXPECT_EQ(stockKey({}), "__default__");
  // The id alone makes the key; the name "x" is ignored.
  EXPECT_EQ(packageKey({" BOX ", "x", "", {}, "", false}), "box");
  EXPECT_EQ(packageKey({"", " Box ", " PCS ", {"12"}, "", false}), "box|pcs|12");
  EXPECT_EQ(packageKey({}), "||");
  EXPECT_EQ(priceKey({" Retail ", "x", {}, "", "", ""}), "retail");
  EXPECT_EQ(priceKey({"", " Wholesale ", {}, "", "", ""}), "wholesale");
}

TEST(NormalizeSHA256, AcceptsOnlySixtyFourHexDigits) {
  const std::string hash(64, 'a');
  EXPECT_EQ(normalizeSHA256("  " + std::string(64, 'A') + " "), hash);
  EXPECT_EQ(normalizeSHA256(std::string(63, 'a')), std::nullopt);
  // The length is right here, so it is the letter g that causes the rejection.
  EXPECT_EQ(normalizeSHA256(std::string(63, 'a') + "g"), std::nullopt);
}

TEST(AttributeJSON, SortsKeysAndCapsTheSize) {
  auto value = json::parse(R"({"b":[1.50,{"y":1,"x":"<"}],"a":null})");
  ASSERT_TRUE(value);
  // Keys are sorted inside nested objects too, 1.50 keeps its trailing zero, and "<" comes out as
  // an escape.
  EXPECT_EQ(attributeJSON(*value), R"({"a":null,"b":[1.50,{"x":"\u003c","y":1}]})");
  // The two quotes bring 262142 characters to exactly 262144 bytes, which still passes; one more
  // character fails.
  EXPECT_EQ(attributeJSON(json::Value(std::string(262142, 'x')))->size(), 262144u);
  auto tooLarge = attributeJSON(json::Value(std::string(262143, 'x')));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "attribute_value_too_large");
}

api2::Variant variant(std::string id, std::vector<std::string> barcodes) {
  api2::Variant v;
  v.characteristic_id = std::move(id);
  v.barcodes = std::move(barcodes);
  return v;
}

TEST(MergeVariants, BlankCharacteristicsBecomeOneBaseVariant) {
  // An empty id and a spaces-only id fall under the same key, and their barcodes join in order
  // without the repeat and the blank.
  auto merged = mergeVariants({variant("", {"111", " 111 "}), variant("  ", {"222", ""})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].characteristic_id, kBaseCharacteristic);
  EXPECT_EQ(merged[0].barcodes, (std::vector<std::string>{"111", "222"}));
}

TEST(MergeVariants, LaterVariantsAddToTheFirst) {
  api2::Variant first = variant("X", {"1"});
  first.unit = "pcs";
  first.price_found = true;
  first.retail_price = {"10"};
  first.price_type = "Retail";
  // Both entries have the key "w1", yet neither is dropped, since they come from the first
  // variant.
  first.stocks = {{"w1", "", {}, {"5"}}, {"w1", "", {}, {"6"}}};
  first.prices = {{"r", "Retail", {"10"}, "", "", ""}};
  first.attributes.set("color", "red");

  // Trims to "X" and so joins the first variant.
  api2::Variant later = variant(" X ", {"2"});
  // A blank unit must not erase "pcs".
  later.unit = "  ";
  later.characteristic = "Large";
  later.price_found = true;  // a found price replaces the whole main price, blanks included
  // "W1" lower-cases to the taken key "w1" and is dropped; "w2" is new and is appended.
  later.stocks = {{"W1", "", {}, {"7"}}, {"w2", "", {}, {"1"}}};
  // "R" matches the earlier "r", so its 11 is discarded; the second price has no id and is keyed
  // by its type, "opt".
  later.prices = {{"R", "other", {"11"}, "", "", ""}, {"", "Opt", {"9"}, "", "", ""}};
  later.attributes.set("color", "blue");
  later.attributes.set("size", "L");

  api2::Variant other = variant("x", {"3"});

  auto merged = mergeVariants({first, later, other});
  ASSERT_EQ(merged.size(), 2u);
  const api2::Variant& x = merged[0];
  EXPECT_EQ(x.characteristic_id, "X");
  EXPECT_EQ(x.unit, "pcs");
  EXPECT_EQ(x.characteristic, "Large");
  EXPECT_TRUE(x.price_found);
  // The later price was found without a value, so the earlier 10 is gone.
  EXPECT_TRUE(x.retail_price.empty());
  EXPECT_EQ(x.price_type, "");
  ASSERT_EQ(x.stocks.size(), 3u);  // the first variant's own duplicates stay
  EXPECT_EQ(x.stocks[2].warehouse_id, "w2");
  ASSERT_EQ(x.prices.size(), 2u);
  EXPECT_EQ(x.prices[1].price_type, "Opt");
  EXPECT_EQ(json::write(json::Value(x.attributes)), R"({"color":"blue","size":"L"})");
  EXPECT_EQ(x.barcodes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(merged[1].characteristic_id, "x");  // ids compare with letter case
}

}  // namespace
}  // namespace scanlume::catalogdb
