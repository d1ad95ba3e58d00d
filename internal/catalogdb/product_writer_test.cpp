/*
 * Puts products through the two ways of writing, ApplyChanges for a delta and ApplyPage for a
 * snapshot, and checks what is left in the tables. WriterTest loads an empty snapshot before each
 * of its tests, so its deltas land in a catalog that has already been loaded. The tests then
 * compare rows read with SQL against the answers of lookup, which holds the stored keys and the
 * reader's view to the same write.
 */
#include <gtest/gtest.h>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::CatalogTest;
using testing::item;

class WriterTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    loadSnapshot({}, 0);
  }

  // A failed assertion here leaves only this helper: the test goes on to its next line, already
  // marked as failed.
  void write(const api2::Product& product) {
    auto applied = store().ApplyChanges({product}, 0);
    ASSERT_TRUE(applied) << applied.error().message;
  }
};

// Every kind of child row, to see that a rewrite leaves none of them behind.
api2::Product fullItem() {
  api2::Product p = item("p1", {"111", "112"});
  p.attributes.set("brand", "Acme");
  // Listed against their sort order (the last field): i1 has 2 and i2 has 1, so taking the first
  // row would give the wrong photo.
  p.images = {{"i1", std::string(64, 'b'), "image/png", "png", 10, 10, 1, 2},
              {"i2", std::string(64, 'c'), "image/jpeg", "jpg", 10, 10, 1, 1}};
  api2::Variant& v = p.variants->front();
  v.packages = {{"box", "Box", "pcs", {"12"}, "222", false}};
  v.prices = {{"retail", "Retail", {"10.00"}, "RUB", "pcs", ""}};
  v.stocks = {{"w1", "Main", {"4"}, {"3"}}};
  v.attributes.set("size", 42);
  // Adding an element may move the vector's storage and leave v dangling, so the first variant is
  // filled before this.
  api2::Variant& second = p.variants->emplace_back();
  second.characteristic_id = "red";
  second.barcodes = std::vector<std::string>{"113"};
  return p;
}

constexpr std::string_view kChildCounts =
    "SELECT (SELECT COUNT(*) FROM variants), (SELECT COUNT(*) FROM barcodes), "
    "(SELECT COUNT(*) FROM variant_stocks), (SELECT COUNT(*) FROM variant_packages), "
    "(SELECT COUNT(*) FROM variant_prices), (SELECT COUNT(*) FROM product_images), "
    "(SELECT COUNT(*) FROM product_attributes), (SELECT COUNT(*) FROM variant_attributes)";

TEST_F(WriterTest, RewritingAProductReplacesAllItsRows) {
  write(fullItem());
  // Barcodes 111, 112 and 113 make three; the package's own 222 adds no row to barcodes.
  EXPECT_EQ(rows(kChildCounts), std::vector<std::string>{"2|3|1|1|1|2|1|1"});
  LookupResult found = lookup(" 112 ");
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.RetailPrice, "10.00");
  EXPECT_EQ(found.Unit, "pcs");
  EXPECT_EQ(found.PhotoSHA256, std::string(64, 'c'));  // sort 1 comes before sort 2
  EXPECT_EQ(found.PhotoMIME, "image/jpeg");
  EXPECT_EQ(found.Stock, "3");  // the sum of the warehouses' available values

  write(item("p1", {"119"}, "", 2));
  EXPECT_EQ(rows(kChildCounts), std::vector<std::string>{"1|1|0|0|0|0|0|0"});
  EXPECT_FALSE(lookup("111").Found);
  found = lookup("119");
  EXPECT_TRUE(found.Found);
  EXPECT_FALSE(found.PriceFound);
  EXPECT_EQ(found.PhotoSHA256, "");
}

TEST_F(WriterTest, ADeletedProductKeepsOnlyItsRevision) {
  write(fullItem());
  // The spaces around the id and the token must be trimmed: an untrimmed id would name another
  // product and leave p1 in place.
  api2::Product deleted = item(" p1 ", {}, "", 5);
  deleted.change_token = " gone ";
  deleted.deleted = true;
  write(deleted);
  EXPECT_EQ(rows(kChildCounts), std::vector<std::string>{"0|0|0|0|0|0|0|0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM products"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT external_id,revision,change_token,deleted FROM product_revisions"),
            std::vector<std::string>{"p1|5|gone|1"});
  EXPECT_FALSE(lookup("111").Found);
}

TEST_F(WriterTest, ABarcodeMovesToTheProductWrittenLast) {
  // Both products have revision 1, so the order of the writes decides who holds B1.
  write(item("A", {"B1"}, "1.00", 1));
  write(item("B", {"B1"}, "2.00", 1));
  EXPECT_EQ(lookup("B1").Name, "Item B");
  write(item("A", {"B1"}, "1.00", 2));
  EXPECT_EQ(lookup("B1").Name, "Item A");
  EXPECT_EQ(rows("SELECT barcode,external_id FROM barcodes"), std::vector<std::string>{"B1|A"});
}

TEST_F(WriterTest, StoresChildRowsUnderTheirKeys) {
  api2::Product p = item("p", {"1"}, "");
  p.base_unit = "kg";
  api2::Variant& v = p.variants->front();
  v.unit = " ";
  // Without an id the trimmed name becomes the key; the second price has neither and is dropped.
  v.prices = {{"", " Wholesale ", {"5"}, "", "", ""}, {" ", " ", {"6"}, "", "", ""}};
  // With no id, the key is put together from name, unit and ratio, in lower case: box|pcs|12.
  v.packages = {{"", " Box ", "pcs", {" 12 "}, "", true}};
  // The row without a warehouse goes under __default__; w1 and " W1 " become one key, where the
  // later row wins.
  v.stocks = {{"", "", {"1"}, {}}, {"w1", "", {}, {"2"}}, {" W1 ", "Main", {}, {"3"}}};
  // Neither this variant nor blankPrice names a characteristic, so all three variants land on one
  // base row. The last one sets its price, which is why the 10 gives way to NULL.
  api2::Variant later;
  later.price_found = true;
  later.retail_price = {"10"};
  later.stocks = {{"w2", "", {}, {"0.1"}}};
  p.variants->push_back(later);
  api2::Variant blankPrice;
  blankPrice.price_found = true;
  p.variants->push_back(blankPrice);
  write(p);

  EXPECT_EQ(rows("SELECT price_type_id,price_type,value FROM variant_prices"),
            std::vector<std::string>{"Wholesale|Wholesale|5"});
  EXPECT_EQ(rows("SELECT package_id,name,ratio,is_base FROM variant_packages"),
            std::vector<std::string>{"box|pcs|12|Box|12|1"});
  EXPECT_EQ(rows("SELECT warehouse_id,warehouse,quantity,available FROM variant_stocks "
                 "ORDER BY warehouse_id"),
            (std::vector<std::string>{"__default__||1|NULL", "w1|Main|NULL|3", "w2||NULL|0.1"}));
  // Stock is 1 + 2 + 3 + 0.1 = 6.1; the 1 is a quantity, used because that row has no available
  // value.
  EXPECT_EQ(
      rows("SELECT characteristic_id,price_found,retail_price,stock_found,stock FROM variants"),
      std::vector<std::string>{"__scanlume_base__|1|NULL|1|6.1"});
  LookupResult found = lookup("1");
  EXPECT_TRUE(found.Found);
  EXPECT_FALSE(found.PriceFound);
  EXPECT_EQ(found.Unit, "kg");
  EXPECT_EQ(found.Stock, "6.1");  // duplicates within one list are summed, the last row kept
}

TEST_F(WriterTest, AttributeKeysAreTrimmedAndCapped) {
  api2::Product p = item("p", {"1"});
  // Length is measured after trimming: 128 characters are kept, 129 are dropped, and so is a blank
  // key.
  p.attributes.set(" " + std::string(128, 'k') + " ", 1);
  p.attributes.set(std::string(129, 'x'), 2);
  p.attributes.set("  ", 3);
  p.attributes.set("w", json::Number{"12.50"});
  write(p);
  EXPECT_EQ(rows("SELECT length(attr_key), value_json FROM product_attributes ORDER BY attr_key"),
            (std::vector<std::string>{"128|1", "1|12.50"}));
}

TEST_F(WriterTest, ConflictingRowsFailTheWholeProduct) {
  api2::Product p = item("p", {"1"});
  // Both prices get the key retail, one by its id and one by its name. Here the second is an
  // error, whereas a repeated stock replaces the first.
  p.variants->front().prices = {{"retail", "", {"1"}, "", "", ""},
                                {"", "retail", {"2"}, "", "", ""}};
  auto written = store().ApplyChanges({p}, 0);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("UNIQUE constraint failed"), std::string::npos)
      << written.error().message;
  EXPECT_FALSE(lookup("1").Found);
}

TEST_F(CatalogTest, APageWithABadImageHashKeepsNothing) {
  auto snapshot = store().BeginSnapshot();
  ASSERT_TRUE(snapshot);
  api2::Product bad = item(" c ", {"3"});
  // The first hash is valid once trimmed and put in lower case; the second is one character short.
  bad.images = {{"", "  " + std::string(64, 'A') + " ", "", "", -5, 3, 0, 0},
                {"", std::string(63, 'a'), "", "", 0, 0, 0, 0}};
  auto applied = (*snapshot)->ApplyPage({item("a", {"1"}), item("b", {"2"}), bad});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message,
            "snapshot item=2 external_id=c: invalid image sha256 product=c image=1");
  // Products a and b are valid and come before c, yet a page is taken whole or not at all.
  EXPECT_EQ((*snapshot)->Count(), 0);

  bad.images.pop_back();
  ASSERT_TRUE((*snapshot)->ApplyPage({item("a", {"1"}), bad}));
  EXPECT_EQ((*snapshot)->Count(), 2);
  // The pages' rows reach the file's tables at the end.
  ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 0, 0, "full-time"));
  // With no image id given, the hash serves as one, and the width of -5 is stored as 0.
  EXPECT_EQ(
      testing::rowsOf(path() + ".next",
                      "SELECT external_id,image_id,sha256,width,height FROM product_images"),
      std::vector<std::string>{"c|" + std::string(64, 'a') + "|" + std::string(64, 'a') + "|0|3"});
  (*snapshot)->Abort();
}

TEST_F(WriterTest, LookupMissesWhileTheCatalogIsNotReady) {
  write(item("p", {"1"}));
  EXPECT_TRUE(lookup("1").Found);
  EXPECT_EQ(lookup("   "), LookupResult{});
  EXPECT_EQ(lookup("2"), LookupResult{});
  {
    // The flag is changed through a second connection, so lookup has to notice it in a store that
    // stays open.
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db->exec("UPDATE catalog_meta SET value='0' WHERE key='ready'"));
  }
  EXPECT_EQ(lookup("1"), LookupResult{});
}

}  // namespace
}  // namespace scanlume::catalogdb
