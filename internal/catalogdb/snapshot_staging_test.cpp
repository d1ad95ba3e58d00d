#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/catalogdb/catalog_tables.h"
#include "internal/catalogdb/product_writer.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/test_support.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

using Page = std::vector<api2::Product>;

// A product with rows in every table: two variants, the second with a stock listed twice.
api2::Product richItem(int n) {
  const std::uint64_t h = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  api2::Product p = testing::item(fmt::format("{:016x}-{}", h, n),
                                  {fmt::format("46{:05}0", n), fmt::format("46{:05}1", n)},
                                  fmt::format("{}.50", n), n + 1);
  p.code = fmt::format("C{}", n);
  p.attributes.set("brand", fmt::format("B{}", n % 3));
  p.images = {{fmt::format("img{}", n), fmt::format("{:064x}", h), "image/png", "png", 8, 8, 1, 0}};
  api2::Variant& base = p.variants->front();
  base.prices = {{"retail", "Retail", {"1.00"}, "RUB", "pcs", ""},
                 {"", "Wholesale", {"0.90"}, "RUB", "pcs", ""}};
  base.packages = {{"", "Box", "pcs", {"12"}, "", false}};
  base.attributes.set("size", n);
  api2::Variant& second = p.variants->emplace_back();
  second.characteristic_id = fmt::format("red-{}", n);
  second.barcodes = std::vector<std::string>{fmt::format("46{:05}2", n)};
  second.stocks = {{"W1", "Main", {"4"}, {"3"}}, {"w1", "Main", {"5"}, {"2"}}};
  p.deleted = n % 7 == 3;
  return p;
}

std::vector<std::string> dumpOf(const std::string& path) {
  std::vector<std::string> all;
  for (const TableLayout& table : kCatalogTables) {
    for (std::string& row : testing::rowsOf(
             path, fmt::format("SELECT {} FROM {} ORDER BY 1,2,3", table.columns, table.name))) {
      all.push_back(fmt::format("{}: {}", table.name, row));
    }
  }
  return all;
}

class StagingTest : public testing::CatalogTest {
 protected:
  // Every row of a snapshot built from the pages (each must be taken).
  std::vector<std::string> snapshotRows(const std::vector<Page>& pages) {
    auto snapshot = store().BeginSnapshot();
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    if (!snapshot) return {};
    std::int64_t items = 0;
    for (const Page& page : pages) {
      auto applied = (*snapshot)->ApplyPage(page);
      EXPECT_TRUE(applied) << applied.error().message;
      items += static_cast<std::int64_t>(page.size());
    }
    EXPECT_EQ((*snapshot)->Count(), items);
    auto finalized = (*snapshot)->Finalize("key", "onec", "retail", 0, 0, "full-time");
    EXPECT_TRUE(finalized) << finalized.error().message;
    return dumpOf(path() + ".next");
  }

  // The rows that writing each page into a fresh file's tables, in turn, gives; or the first
  // page's error.
  Result<std::vector<std::string>> directRows(const std::vector<Page>& pages) {
    const std::string file = dir_.file("direct-" + std::to_string(++directFiles_) + ".sqlite3");
    auto db = openCatalogDB(file);
    if (!db) return fail(db.error());
    const std::string updatedAt = "2024-01-01T00:00:00Z";
    for (const Page& page : pages) {
      auto tx = db->begin();
      if (!tx) return fail(tx.error());
      for (const api2::Product& product : page) {
        if (auto written = writeProduct(*db, product, updatedAt); !written) {
          return fail(written.error());
        }
      }
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
    }
    (void)db->close();
    return dumpOf(file);
  }

  int directFiles_ = 0;
};

// 1C sends its products in the order of their GUIDs' hash, a source paging by key sends them
// sorted; either way the file holds the rows that writing each product in turn would give.
TEST_F(StagingTest, ProductsInAnyOrderGiveTheSameCatalog) {
  std::vector<api2::Product> products;
  for (int n = 0; n < 60; ++n) products.push_back(richItem(n));
  auto pagesOf = [](const std::vector<api2::Product>& list) {
    std::vector<Page> pages;
    for (size_t first = 0; first < list.size(); first += 7) {
      pages.emplace_back(
          list.begin() + static_cast<std::ptrdiff_t>(first),
          list.begin() + static_cast<std::ptrdiff_t>(std::min(first + 7, list.size())));
    }
    return pages;
  };
  const std::vector<std::string> spread = snapshotRows(pagesOf(products));
  std::vector<api2::Product> sorted = products;
  std::ranges::sort(sorted, {}, &api2::Product::external_id);
  EXPECT_EQ(snapshotRows(pagesOf(sorted)), spread);
  EXPECT_EQ(directRows(pagesOf(products)).value(), spread);
  EXPECT_GT(spread.size(), 600u);
}

// Pages whose rows depend on the order of writing: barcodes that move from one product to a
// later one, products sent again (in a later page or twice in one), and a product whose own
// rows share a key where the table keeps the later one.
TEST_F(StagingTest, PagesThatDependOnTheOrderOfWritingGiveTheSameRows) {
  using testing::item;
  api2::Product twoOfAKey = item("f", {"7", "8"});
  twoOfAKey.variants->front().stocks = {{"w1", "", {"1"}, {"1"}}, {"W1", "", {"2"}, {"2"}}};
  api2::Variant& other = twoOfAKey.variants->emplace_back();
  other.characteristic_id = "blue";
  other.barcodes = std::vector<std::string>{"8"};
  api2::Product gone = item("a", {});
  gone.deleted = true;
  const std::vector<Page> pages = {
      {item("a", {"1", "2"}), item("b", {"3"})},
      {item("c", {"1"})},                               // takes barcode 1 from a
      {item("b", {"4"}, "2.00", 2)},                    // b again: its barcode 3 goes
      {item("d", {"2"}), item("g", {"3"})},             // staged after the rewrite; 2 moves from a
      {item("e", {"5"}), item("e", {"6"}, "3.00", 2)},  // twice in one page: the later wins
      {twoOfAKey},
      {item("h", {"6"}), gone},       // 6 moves from e; a is deleted
      {item("a", {"9"}, "4.00", 3)},  // and comes back
  };
  const std::vector<std::string> staged = snapshotRows(pages);
  EXPECT_EQ(directRows(pages).value(), staged);
  EXPECT_EQ(
      testing::rowsOf(path() + ".next", "SELECT barcode,external_id FROM barcodes ORDER BY 1"),
      (std::vector<std::string>{"1|c", "2|d", "3|g", "4|b", "6|h", "7|f", "8|f", "9|a"}));
}

struct BadItemCase {
  std::string name;
  std::function<void(api2::Product&)> spoil;
  std::string cause;  // as the tables' own write reports it
};

// A page with a bad item fails as it always has, with the same text, and keeps nothing; the
// pages before it stay.
TEST_F(StagingTest, ABadPageFailsWithTheTablesOwnError) {
  auto addVariantAttribute = [](api2::Product& p, std::string key) {
    p.variants->front().attributes.set(std::move(key), 1);
  };
  const std::vector<BadItemCase> cases = {
      {"blank id", [](api2::Product& p) { p.external_id = "  "; }, "product external_id is empty"},
      {"image hash",
       [](api2::Product& p) {
         p.images = {{"i", "abc", "image/png", "png", 1, 1, 1, 0}};
       },
       "invalid image sha256 product=bad image=0"},
      {"attribute too large",
       [](api2::Product& p) { p.attributes.set("big", std::string(262200, 'x')); },
       "product attribute big: attribute_value_too_large"},
      {"package ids alike",
       [](api2::Product& p) {
         p.variants->front().packages = {{"box", "", "", {}, "", false},
                                         {" box ", "", "", {}, "", false}};
       },
       "sqlite code 19: UNIQUE constraint failed: variant_packages.external_id, "
       "variant_packages.characteristic_id, variant_packages.package_id"},
      {"price types alike",
       [](api2::Product& p) {
         p.variants->front().prices = {{"", "Retail", {"1"}, "", "", ""},
                                       {"Retail", "", {"2"}, "", "", ""}};
       },
       "sqlite code 19: UNIQUE constraint failed: variant_prices.external_id, "
       "variant_prices.characteristic_id, "
       "variant_prices.price_type_id"},
      {"image ids alike",
       [](api2::Product& p) {
         p.images = {{"", std::string(64, 'a'), "", "", 1, 1, 1, 0},
                     {std::string(64, 'a'), std::string(64, 'b'), "", "", 1, 1, 1, 1}};
       },
       "insert image product=bad image_id=" + std::string(64, 'a') +
           ": sqlite code 19: UNIQUE constraint failed: product_images.external_id, "
           "product_images.image_id"},
      {"product attribute keys alike after trimming",
       [](api2::Product& p) {
         p.attributes.set("k", 1);
         p.attributes.set(" k", 2);
       },
       "sqlite code 19: UNIQUE constraint failed: product_attributes.external_id, "
       "product_attributes.attr_key"},
      {"variant attribute keys alike after trimming",
       [&](api2::Product& p) {
         addVariantAttribute(p, "k");
         addVariantAttribute(p, "k ");
       },
       "sqlite code 19: UNIQUE constraint failed: variant_attributes.external_id, "
       "variant_attributes.characteristic_id, variant_attributes.attr_key"},
      {"the first fault of the item wins",
       [](api2::Product& p) {
         p.variants->front().packages = {{"box", "", "", {}, "", false},
                                         {"box", "", "", {}, "", false}};
         p.images = {{"i", "abc", "", "", 1, 1, 1, 0}};
       },
       "sqlite code 19: UNIQUE constraint failed: variant_packages.external_id, "
       "variant_packages.characteristic_id, variant_packages.package_id"},
  };
  for (const BadItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    api2::Product bad = testing::item("bad", {"2"});
    c.spoil(bad);
    const Page failing = {testing::item("also", {"3"}), bad};
    auto direct = directRows({failing});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, c.cause);

    auto snapshot = store().BeginSnapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE((*snapshot)->ApplyPage({testing::item("first", {"1"})}));
    auto applied = (*snapshot)->ApplyPage(failing);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, fmt::format("snapshot item=1 external_id={}: {}",
                                                   text::trim(bad.external_id), c.cause));
    EXPECT_EQ((*snapshot)->Count(), 1);
    ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 0, 0, "full-time"));
    EXPECT_EQ(testing::rowsOf(path() + ".next", "SELECT external_id FROM product_revisions"),
              std::vector<std::string>{"first"});
    EXPECT_EQ(testing::rowsOf(path() + ".next", "SELECT barcode FROM barcodes"),
              std::vector<std::string>{"1"});
  }
}

}  // namespace
}  // namespace scanlume::catalogdb
