/*
 * Checks the records through the JSON functions in both directions: text is parsed, decoded and
 * looked at member by member, or a record is filled by hand, encoded and compared as one whole
 * string. The whole-string checks pin key order, omitted keys and number text together, so adding
 * or moving a field in jsonFields can change them. Decimals are tested alone through readDecimal
 * and again inside a Product.
 */
#include "internal/api2/records.h"

#include <gtest/gtest.h>

#include <string>

namespace scanlume::api2 {
namespace {

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. Bad JSON
// therefore marks the test failed and carries on with a default Value instead of dereferencing an
// error.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

struct DecimalCase {
  std::string json;
  std::string kept;   // when it reads
  std::string error;  // when it fails
};

TEST(Decimal, ReadsKeepingTheExactText) {
  // The edges show the order of steps: "1,234.5" first becomes 1.234.5 and then fails for its
  // second point. 1e-400 is too small for a double, reads as zero and passes with its text kept,
  // while 1e400 reads as infinity and is refused.
  const DecimalCase cases[] = {
      {"null", "", ""},
      {R"("")", "", ""},
      {R"("   ")", "", ""},
      {R"(" 12,50 ")", "12.50", ""},
      {"12.50", "12.50", ""},
      {"1e3", "1e3", ""},
      {"-0.5", "-0.5", ""},
      {R"("1e-400")", "1e-400", ""},
      {R"("1,234.5")", "", R"(invalid decimal "1.234.5")"},
      {R"("NaN")", "", R"(invalid decimal "NaN")"},
      {R"("Infinity")", "", R"(invalid decimal "Infinity")"},
      {R"("1e400")", "", R"(invalid decimal "1e400")"},
      {"1e400", "", R"(invalid decimal "1e400")"},
      {R"("0x10")", "", R"(invalid decimal "0x10")"},
      {R"("12 кг")", "", R"(invalid decimal "12 кг")"},
      {"true", "", R"(invalid decimal "true")"},
  };
  for (const DecimalCase& c : cases) {
    Result<Decimal> decimal = readDecimal(parsed(c.json));
    // The error text picks the branch; kept cannot, because it is also empty for null and blanks,
    // which must read.
    if (c.error.empty()) {
      ASSERT_TRUE(decimal) << c.json << ": " << decimal.error().message;
      EXPECT_EQ(decimal->text, c.kept) << c.json;
    } else {
      ASSERT_FALSE(decimal) << c.json;
      EXPECT_EQ(decimal.error().message, c.error) << c.json;
    }
  }
}

TEST(Decimal, ABadValueFailsTheWholeRecord) {
  auto product = json::decode<Product>(
      parsed(R"({"external_id":"a","variants":[{"stock":"5","retail_price":"abc"}]})"));
  ASSERT_FALSE(product);
  // Searches for the message inside the error, leaving room for whatever the decoder puts around
  // it.
  EXPECT_NE(product.error().message.find(R"(invalid decimal "abc")"), std::string::npos)
      << product.error().message;
}

TEST(Records, WriteOmitsEmptyFieldsOnlyWhereMarked) {
  Product product;
  product.external_id = "p1";
  // Gives the optional an empty list first; without it there would be no vector to add the variant
  // to.
  product.variants.emplace();
  Variant& variant = product.variants->emplace_back();
  variant.characteristic_id = "c1";
  Package& package = variant.packages.emplace_back();
  package.package_id = "box";
  package.ratio = Decimal{"12.0"};

  // barcodes was never set and shows as null, prices and stocks are left out, and the ratio keeps
  // its zero as "12.0".
  EXPECT_EQ(json::write(json::encode(product)),
            R"({"external_id":"p1","revision":0,"change_token":"","changed_at":"","reason":0,)"
            R"("deleted":false,"code":"","name":"","base_unit":"","variants":[{)"
            R"("characteristic_id":"c1","characteristic":"","unit":"","barcodes":null,)"
            R"("packages":[{"package_id":"box","name":"","unit":"","ratio":"12.0"}],)"
            R"("stock_found":false,"stock":"","price_found":false,"retail_price":"",)"
            R"("price_type":"","currency":"","price_unit":"","price_period":"",)"
            R"("second_price_found":false,"second_price":"","second_price_type":"",)"
            R"("second_currency":"","second_price_unit":"","second_price_period":""}]})");

  // Takes the list away again, so the second text must end with "variants":null.
  product.variants.reset();
  product.export_to_vexapost = false;
  product.weight = Decimal{"0.250"};
  // Keys go in as b before a and z before a, and must come out sorted at both levels. json::Number
  // keeps 2.50 bare with its zero, unlike a Decimal, which is quoted.
  product.attributes.set("b", json::Value::object({{"z", 1}, {"a", json::Number{"2.50"}}}));
  product.attributes.set("a", "<x>");
  EXPECT_EQ(json::write(json::encode(product)),
            R"({"external_id":"p1","revision":0,"change_token":"","changed_at":"","reason":0,)"
            R"("deleted":false,"export_to_vexapost":false,"code":"","name":"","base_unit":"",)"
            R"("weight":"0.250","attributes":{"a":"\u003cx\u003e","b":{"a":2.50,"z":1}},)"
            R"("variants":null})");
}

TEST(Records, ReadingIgnoresUnknownKeysMatchesCaseAndRefusesWrongKinds) {
  // Current_Revision differs from the listed key only in case and must still be read.
  auto changes = json::decode<Changes>(parsed(
      R"({"success":true,"Current_Revision":7,"surprise":[1,2],"items":[{"external_id":"a",)"
      R"("revision":3,"change_token":"t","export_to_vexapost":null,"attributes":{"w":12.50},)"
      R"("variants":[{"barcodes":["1"],"stocks":[{"warehouse_id":"w","available":"1,5"}]}]}]})"));
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->current_revision, 7);
  ASSERT_EQ(changes->items->size(), 1u);
  const Product& item = changes->items->front();
  EXPECT_FALSE(item.export_to_vexapost.has_value());
  EXPECT_EQ(json::write(*item.attributes.find("w")), "12.50");
  EXPECT_EQ(item.variants->front().stocks.front().available.text, "1.5");

  // A quoted 3 is refused for an integer even deep inside an item, and so is the fraction 1.5
  // below.
  EXPECT_FALSE(json::decode<Changes>(parsed(R"({"items":[{"revision":"3"}]})")));
  EXPECT_FALSE(json::decode<Changes>(parsed(R"({"current_revision":1.5})")));
}

TEST(Records, AckBodyKeepsKeyOrder) {
  AckRequest request;
  // The blanks around the id must survive writing.
  request.items = {{AckItem{" a ", 4, "t1"}}};
  EXPECT_EQ(json::write(json::encode(request)),
            R"({"items":[{"external_id":" a ","revision":4,"change_token":"t1"}]})");
  FullFinishRequest finish{12, "s", 3};
  EXPECT_EQ(json::write(json::encode(finish)),
            R"({"last_cursor":12,"session_id":"s","snapshot_revision":3})");
}

}  // namespace
}  // namespace scanlume::api2
