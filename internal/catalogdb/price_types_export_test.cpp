/*
 * Tests filling the price slots from stored prices by price type id, and exporting the catalog
 * whole and by pages. The price tests look at results both through a barcode lookup and in the
 * variants table, since a slot can be marked found there and still hold no value. The export tests
 * load products in an order unlike the expected one and compare the result as JSON or field by
 * field. The paged export is measured against a whole export taken just before it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::CatalogTest;
using testing::item;

api2::Price price(const std::string& id, std::string value) {
  return api2::Price{id, "Type " + id, api2::Decimal{std::move(value)}, "RUB", "pcs", "2024"};
}

class PriceTypeTest : public testing::CatalogTest {
 protected:
  // Three cases for a slot: "both" has a row for each of the two types and a second price already
  // set, "retail-only" has a row without a value, and "none" has no price rows. The main prices
  // 1.00, 2.00 and 3.00 differ from the stored 11.00 and 9.00, so a result shows which source it
  // came from.
  void SetUp() override {
    CatalogTest::SetUp();
    api2::Product both = item("both", {"1"}, "1.00");
    both.variants->front().prices = {price("retail", "11.00"), price("Promo", "9.00")};
    both.variants->front().second_price_found = true;
    both.variants->front().second_price = {"0.50"};
    api2::Product retailOnly = item("retail-only", {"2"}, "2.00");
    retailOnly.variants->front().prices = {price("retail", "")};
    api2::Product none = item("none", {"3"}, "3.00");
    loadSnapshot({both, retailOnly, none});
  }

  // A price that is not found prints as "false:" with nothing after it, because the lookup then
  // leaves its text empty.
  std::string prices(std::string_view barcode) {
    LookupResult r = lookup(barcode);
    return fmt::format("{}:{} {}:{}", r.PriceFound, r.RetailPrice, r.SecondPriceFound,
                       r.SecondPrice);
  }
};

TEST_F(PriceTypeTest, SlotsTakeTheMatchingStoredPriceIgnoringCase) {
  ASSERT_TRUE(store().ApplyPriceTypes(" RETAIL ", "promo"));
  EXPECT_EQ(prices("1"), "true:11.00 true:9.00");
  EXPECT_EQ(prices("2"), "false: false:");  // matched, but the stored value is NULL
  EXPECT_EQ(prices("3"), "false: false:");
  EXPECT_EQ(rows("SELECT price_found,price_type,currency,price_unit,price_period,"
                 "second_price_type FROM variants WHERE external_id='both'"),
            std::vector<std::string>{"1|Type retail|RUB|pcs|2024|Type Promo"});
  // "none" sorts first, so the row with 0 is the product without prices. "retail-only" has the
  // flag at 1 beside a NULL price, which the lookup above reports as not found.
  EXPECT_EQ(rows("SELECT price_found,retail_price,price_type FROM variants "
                 "WHERE external_id IN ('retail-only','none') ORDER BY external_id"),
            (std::vector<std::string>{"0|NULL|", "1|NULL|Type retail"}));
}

TEST_F(PriceTypeTest, ABlankFirstIdKeepsTheMainPriceAndABlankSecondIdClearsTheSecond) {
  EXPECT_EQ(prices("1"), "true:1.00 true:0.50");
  ASSERT_TRUE(store().ApplyPriceTypes("", "Promo"));
  EXPECT_EQ(prices("1"), "true:1.00 true:9.00");
  // This product has no Promo row, so its second price is not found; its main price stays because
  // the first id was blank.
  EXPECT_EQ(prices("3"), "true:3.00 false:");
  // Ids made only of spaces count as blank: the 9.00 set just before is cleared and the main price
  // is kept.
  ASSERT_TRUE(store().ApplyPriceTypes("  ", " "));
  EXPECT_EQ(prices("1"), "true:1.00 false:");
}

TEST_F(CatalogTest, ExportOfAnEmptyCatalogIsAnEmptyList) {
  auto exported = store().ExportAll();
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->empty());
}

TEST_F(CatalogTest, ExportRebuildsTheRecordsInOrder) {
  // The id is given with spaces around it and comes back as "b"; its barcodes "2", "1" come back
  // sorted.
  api2::Product b = item(" b ", {"2", "1"}, "1.50", 7);
  b.change_token = "tok-b";
  b.export_to_vexapost = false;
  b.weight = {"0.250"};
  b.attributes.set("w", json::Number{"12.50"});
  // Attributes come back in key order at both levels, with numbers in plain form: 1e2 as 100 and
  // 12.50 as 12.5.
  b.attributes.set("a", json::Value::object({{"z", 1}, {"y", json::Number{"1e2"}}}));
  b.images = {{"img", std::string(64, 'f'), "image/png", "png", 3, 4, 5, 6}};
  api2::Variant& base = b.variants->front();
  // Warehouse ids come back lower-cased and in order, so w1 precedes w2. The variant's expected
  // stock of 2 equals the available amount of W2, not its quantity of 1.
  base.stocks = {{"W2", "Second", {"1"}, {"2"}}, {"w1", "First", {}, {}}};
  // The package has no id of its own; the expected one, "box|pcs|12", is made of its lower-cased
  // name, its unit and its ratio.
  base.packages = {{"", "Box", "pcs", {"12"}, "", true}};
  base.prices = {{"r", "Retail", {"1.50"}, "RUB", "pcs", ""}};
  base.attributes.set("size", "L");
  // A variant without barcodes exports them as null, whereas its empty stocks, prices and packages
  // are left out.
  api2::Variant& red = b.variants->emplace_back();
  red.characteristic_id = "red";
  api2::Product a = item("a", {}, "");
  // A product without variants must still be exported, with an empty list. It is loaded after "b"
  // but expected first.
  a.variants->clear();
  loadSnapshot({b, a});

  auto exported = store().ExportAll();
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->size(), 2u);
  EXPECT_EQ(json::write(json::encode((*exported)[0])),
            R"({"external_id":"a","revision":1,"change_token":"t1","changed_at":"","reason":0,)"
            R"("deleted":false,"code":"","name":"Item a","base_unit":"","variants":[]})");
  EXPECT_EQ(
      json::write(json::encode((*exported)[1])),
      R"({"external_id":"b","revision":7,"change_token":"tok-b","changed_at":"","reason":0,)"
      R"("deleted":false,"export_to_vexapost":false,"code":"","name":"Item  b","base_unit":"",)"
      R"("weight":"0.250","attributes":{"a":{"y":100,"z":1},"w":12.5},"images":[{"image_id":)"
      R"("img","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("mime":"image/png","extension":"png","width":3,"height":4,"revision":5,"sort":6}],)"
      R"("variants":[{"characteristic_id":"__scanlume_base__","characteristic":"","unit":"pcs",)"
      R"("barcodes":["1","2"],"packages":[{"package_id":"box|pcs|12","name":"Box","unit":"pcs",)"
      R"("ratio":"12","is_base":true}],"prices":[{"price_type_id":"r","price_type":"Retail",)"
      R"("value":"1.50","currency":"RUB","unit":"pcs","period":""}],"attributes":{"size":"L"},)"
      R"("stock_found":true,"stock":"2","stocks":[{"warehouse_id":"w1","warehouse":"First",)"
      R"("quantity":"","available":""},{"warehouse_id":"w2","warehouse":"Second","quantity":)"
      R"("1","available":"2"}],"price_found":true,"retail_price":"1.50","price_type":"",)"
      R"("currency":"","price_unit":"","price_period":"","second_price_found":false,)"
      R"("second_price":"","second_price_type":"","second_currency":"","second_price_unit":"",)"
      R"("second_price_period":""},{"characteristic_id":"red","characteristic":"","unit":"",)"
      R"("barcodes":null,"stock_found":false,"stock":"","price_found":false,"retail_price":"",)"
      R"("price_type":"","currency":"","price_unit":"","price_period":"",)"
      R"("second_price_found":false,"second_price":"","second_price_type":"",)"
      R"("second_currency":"","second_price_unit":"","second_price_period":""}]})");
}

// More rows than one read takes, with children that must land on the right product.
TEST_F(CatalogTest, ExportKeepsEveryProductsRowsAcrossReads) {
  std::vector<api2::Product> items;
  // Loaded from the highest number down, while the export is expected to go up. The padding to
  // five digits makes text order agree with number order: p00002 comes before p00010.
  for (int i = 1001; i > 0; --i) {
    api2::Product p = item(fmt::format("p{:05}", i), {fmt::format("b{}", i), fmt::format("c{}", i)},
                           std::to_string(i));
    // The values carry the product's own number, so a row attached to a neighbour shows: product 7
    // must have m at -7 and n at 7.
    p.attributes.set("n", i);
    p.attributes.set("m", -i);
    // Only even products have a stock row, so a reader that falls out of step would give an odd
    // product its neighbour's stock.
    if (i % 2 == 0) p.variants->front().stocks = {{"w", "", {}, {std::to_string(i)}}};
    items.push_back(std::move(p));
  }
  loadSnapshot(items);
  auto exported = store().ExportAll();
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->size(), 1001u);
  for (int i = 1; i <= 1001; ++i) {
    const api2::Product& p = (*exported)[static_cast<size_t>(i - 1)];
    ASSERT_EQ(p.external_id, fmt::format("p{:05}", i));
    ASSERT_EQ(json::write(json::Value(p.attributes)), fmt::format(R"({{"m":{},"n":{}}})", -i, i));
    const api2::Variant& v = p.variants->front();
    ASSERT_EQ(v.barcodes, (std::vector<std::string>{fmt::format("b{}", i), fmt::format("c{}", i)}));
    ASSERT_EQ(v.retail_price.text, std::to_string(i));
    ASSERT_EQ(v.stocks.size(), i % 2 == 0 ? 1u : 0u) << i;
  }
}

// Pages are cut by key ranges: each page's first and last products must keep all their rows,
// and a write committed while the export runs must neither wait for it nor show in it.
TEST_F(CatalogTest, AnExportByPagesIsTheWholeExportAsOfItsStart) {
  std::vector<api2::Product> items;
  // Some ids begin with another whole id, as "a-" with "a" and "ba" with "b", and one is not
  // ASCII, so a page boundary has to compare ids exactly.
  for (const std::string id : {"я", "a", "a-", "b", "ba", "c", "e"}) {
    api2::Product p = item(id, {id + "-1", id + "-2"}, "1.00", 5);
    p.attributes.set("k", id);
    // The images are listed against their sort numbers, 2 before 1, so their order has to survive
    // paging too.
    p.images = {{"i2", std::string(64, 'a'), "", "", 0, 0, 0, 2},
                {"i1", std::string(64, 'b'), "", "", 0, 0, 0, 1}};
    api2::Variant& other = p.variants->emplace_back();
    other.characteristic_id = "x";
    other.stocks = {{"w", "", {"1"}, {"1"}}};
    other.prices = {{"r", "", {"2.00"}, "", "", ""}};
    items.push_back(std::move(p));
  }
  loadSnapshot(items);
  auto whole = store().ExportAll();
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), items.size());
  const std::string expected = json::write(json::encode(*whole));

  // Seven products: size 1 gives each a page of its own, 3 leaves a last page of one, 7 fits
  // exactly and 500 is more than there are.
  for (std::int64_t pageSize : {1, 2, 3, 7, 500}) {
    SCOPED_TRACE(pageSize);
    std::vector<api2::Product> paged;
    bool changed = false;
    auto exported = store().ExportPages(pageSize, [&](std::vector<api2::Product>& page) {
      EXPECT_LE(static_cast<std::int64_t>(page.size()), pageSize);
      std::ranges::move(page, std::back_inserter(paged));
      // True only on the first page of a round, so the write happens once. For sizes 1, 2 and 3 it
      // lands before the page holding "e" is read.
      if (!std::exchange(changed, true)) {
        // The last product's price changes after the first page has been read.
        api2::Product e = item("e", {"e-1"}, "9.99", 200 + pageSize);
        // A failed write is returned from the callback, which ends the export with that error.
        if (auto applied = store().ApplyChanges({e}, 0); !applied) return applied;
      }
      return Result<void>{};
    });
    ASSERT_TRUE(exported) << exported.error().message;
    // The pages must match the export made before the write, while the lookup below shows that the
    // write did take effect.
    EXPECT_EQ(json::write(json::encode(paged)), expected);
    EXPECT_EQ(lookup("e-1").RetailPrice, "9.99");
    // The next round starts from the catalog as it was.
    loadSnapshot(items);
  }

  // An error from the callback must stop the export and reach the caller with its message
  // unchanged.
  auto stopped = store().ExportPages(
      2, [](std::vector<api2::Product>&) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
}

}  // namespace
}  // namespace scanlume::catalogdb
