/*
 * Checks that the row counts the store keeps while it writes equal a fresh count of the file. One
 * test takes a single store through snapshots, deltas, a failed batch and a new open, and calls
 * expectKept after each step; every step starts from the rows the earlier ones left, so their
 * order matters. The other test checks that a closed store has no counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;

// A product with a row in every table: its barcodes, two stocks, two prices, a package, an
// image and an attribute on the product and on the variant.
api2::Product full(std::string id, std::vector<std::string> barcodes, std::int64_t revision) {
  api2::Product product = item(std::move(id), std::move(barcodes), "10.00", revision);
  product.attributes.set("colour", "red");
  product.images = {{"front", std::string(64, 'a'), "image/jpeg", "jpg", 0, 0, 1, 1}};
  api2::Variant& variant = product.variants->front();
  variant.attributes.set("size", "L");
  variant.stocks = {{"w1", "Hall", {"3"}, {"3"}}, {"w2", "Back", {"1"}, {"1"}}};
  variant.prices = {{"retail", "Retail", {"10.00"}, "RUB", "pcs", ""},
                    {"bulk", "Bulk", {"9.00"}, "RUB", "pcs", ""}};
  variant.packages = {{"box", "Box", "pcs", {"12"}, "", false}};
  return product;
}

// The token follows from the revision, so two calls with the same arguments give the same change,
// as a repeated delivery would.
api2::Product deleted(std::string id, std::int64_t revision) {
  api2::Product product;
  product.external_id = std::move(id);
  product.revision = revision;
  product.change_token = "gone" + std::to_string(revision);
  product.deleted = true;
  return product;
}

class RowCountsTest : public testing::CatalogTest {
 protected:
  // What counting the file from another connection gives.
  RowCounts counted() {
    const std::vector<std::string> row = rows(
        "SELECT (SELECT COUNT(*) FROM products)||'|'||(SELECT COUNT(*) FROM barcodes)||'|'||"
        "(SELECT COUNT(*) FROM variants)||'|'||(SELECT COUNT(*) FROM variant_stocks)||'|'||"
        "(SELECT COUNT(*) FROM variant_prices)||'|'||(SELECT COUNT(*) FROM variant_packages)||'|'"
        "||(SELECT COUNT(*) FROM product_images)||'|'||((SELECT COUNT(*) FROM product_attributes)"
        "+(SELECT COUNT(*) FROM variant_attributes))");
    std::vector<std::int64_t> values;
    // Takes one number per round: "3|4" gives 3 and leaves "4", then no bar is found, 4 is taken
    // and the rest becomes empty.
    for (std::string_view rest = row.at(0); !rest.empty();) {
      const size_t bar = rest.find('|');
      values.push_back(std::stoll(std::string(rest.substr(0, bar))));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    EXPECT_EQ(values.size(), 8u);
    // The check above does not stop the test, so this keeps the indexes below within range.
    values.resize(8);
    RowCounts counts{values[0], values[1], values[2], values[3],
                     values[4], values[5], values[6], values[7]};
    return counts;
  }

  void expectKept(std::string_view step) {
    SCOPED_TRACE(step);
    const std::optional<RowCounts> kept = store().Counts();
    ASSERT_TRUE(kept);
    const RowCounts expected = counted();
    EXPECT_EQ(*kept, expected);
    const catalogdb::Status status = store().Status();
    EXPECT_EQ(status.ProductCount, expected.products);
    EXPECT_EQ(status.BarcodeCount, expected.barcodes);
  }
};

TEST_F(RowCountsTest, CountsFollowSnapshotsAndDeltasExactly) {
  expectKept("empty file");
  // Three full products give 3 variants, 4 barcodes, and 6 each of stocks, prices and attributes.
  loadSnapshot({full("a", {"1", "2"}, 5), full("b", {"3"}, 5), full("c", {"4"}, 5)});
  expectKept("first snapshot");

  struct Step {
    std::string name;
    std::vector<api2::Product> batch;
    bool applies = true;
  };
  // Barcodes go from 4 to 5: two are inserted, and the row of b that held 3 is pushed out and must
  // be subtracted.
  api2::Product stolen = full("d", {"3", "5"}, 6);  // takes b's only barcode
  api2::Product twice = full("a", {"1"}, 7);        // one barcode fewer, a stock sent twice
  // Three stocks are inserted, but the second w1 replaces the first, so two rows must be counted.
  twice.variants->front().stocks.push_back({"w1", "Hall", {"4"}, {"4"}});
  api2::Product bad = full("e", {"6"}, 8);
  bad.images.front().sha256 = "not a hash";
  // The repeated delete needs the one before it, and the old change to c needs revision 9 on
  // record. In the failing batch f comes first, so its rows have to be taken back.
  const Step steps[] = {
      {"a new product with a barcode of another", {stolen}},
      {"a product written again with fewer rows", {twice}},
      {"a deleted product takes every row of it", {deleted("c", 9)}},
      {"a batch delivered again changes nothing", {deleted("c", 9)}},
      {"an older change is only marked", {full("c", {"4"}, 2)}},
      {"a failed batch leaves them as they were", {full("f", {"7"}, 10), bad}, false},
      {"a product without variants", {item("g", {}, "", 11)}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(static_cast<bool>(store().ApplyChanges(step.batch, 20)), step.applies) << step.name;
    expectKept(step.name);
  }

  // The snapshot replaces all earlier products: the counts restart at one product and one barcode,
  // and the delta then makes them two and three.
  loadSnapshot({full("x", {"9"}, 30)}, 30);
  expectKept("second snapshot");
  ASSERT_TRUE(store().ApplyChanges({full("y", {"10", "11"}, 31)}, 31));
  expectKept("a delta after the swap");

  // The kept counts live in the writer connection's temporary schema and go with it, so the new
  // store has to count the file.
  store_.reset();
  open();
  expectKept("counted again after an open");
  ASSERT_TRUE(store().ApplyChanges({deleted("x", 32)}, 32));
  expectKept("a delta after the open");
}

TEST_F(RowCountsTest, AClosedStoreHasNoCounts) {
  ASSERT_TRUE(store().Close());
  EXPECT_FALSE(store().Counts());
  EXPECT_EQ(store().Status().ProductCount, 0);
}

}  // namespace
}  // namespace scanlume::catalogdb
