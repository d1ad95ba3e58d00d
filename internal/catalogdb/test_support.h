#pragma once

// For the catalog tests: a scratch folder with a store on a manual clock, item builders, and a
// second connection that reads the file's rows as text.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::catalogdb::testing {

// An item with one plain variant holding the barcodes and, when given, a found retail price.
inline api2::Product item(std::string id, std::vector<std::string> barcodes,
                          std::string price = "10.00", std::int64_t revision = 1) {
  api2::Product product;
  product.external_id = std::move(id);
  product.name = "Item " + product.external_id;
  product.revision = revision;
  product.change_token = "t" + std::to_string(revision);
  api2::Variant& variant = product.variants.emplace().emplace_back();
  variant.barcodes = std::move(barcodes);
  variant.unit = "pcs";
  if (!price.empty()) {
    variant.price_found = true;
    variant.retail_price = api2::Decimal{std::move(price)};
  }
  return product;
}

// The bytes of a file as a failed comparison shows them: a small file as it is, a database by
// its size and digest rather than hundreds of kilobytes of pages.
inline std::string shownBytes(const std::string& bytes) {
  constexpr std::size_t kShownWhole = 256;
  if (bytes.size() <= kShownWhole) return bytes;
  return fmt::format("{} bytes, hash {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
}
inline std::string shownFile(const std::filesystem::path& file) {
  auto bytes = files::readFile(file);
  return bytes ? shownBytes(*bytes) : "(unreadable)";
}

// Every row of a query, columns joined by "|", NULL written as "NULL".
inline std::vector<std::string> rowsOf(const std::string& path, std::string_view sql) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return {};
  auto rows = db->query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  std::vector<std::string> result;
  while (rows) {
    auto more = rows->next();
    if (!more || !*more) break;
    std::string line;
    for (int i = 0; i < rows->columnCount(); ++i) {
      if (i > 0) line += "|";
      line += rows->isNull(i) ? "NULL" : rows->string(i);
    }
    result.push_back(line);
  }
  return result;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(CatalogOptions options = {}) {
    options.clock = &clock_;
    auto store = OpenCatalog(path(), std::move(options));
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
  }

  std::string path() const { return dir_.file(file_); }
  // The open store. A test whose open failed (reported where it failed) ends here, as a failure
  // of its own, rather than reading through a null store and taking the whole binary down.
  CatalogStore& store() {
    if (!store_) throw std::logic_error("no catalog store: its open failed");
    return *store_;
  }
  std::vector<std::string> rows(std::string_view sql) { return rowsOf(path(), sql); }

  // Builds a snapshot of the items (one page) and swaps it in.
  void loadSnapshot(const std::vector<api2::Product>& items, std::int64_t revision = 100) {
    auto snapshot = store().BeginSnapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE((*snapshot)->ApplyPage(items));
    ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", revision, revision, "full-time"));
    auto activated = store().ActivateSnapshot(snapshot->get());
    ASSERT_TRUE(activated) << activated.error().message;
  }

  LookupResult lookup(std::string_view barcode) {
    auto result = store().Lookup(barcode);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : LookupResult{};
  }

  testsupport::TempDir dir_;
  // The live file's name in dir_; the next open() takes a new one.
  std::string file_ = "HTTP_DB/catalog.sqlite3";
  clock::ManualClock clock_;
  std::unique_ptr<CatalogStore> store_;
};

}  // namespace scanlume::catalogdb::testing
