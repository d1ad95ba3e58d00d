/*
 * Opens catalog files in different states through OpenCatalog and checks the result from two
 * sides: what the store answers, and what SQL finds in the file itself. The states are a new file,
 * a stored version that is unknown, an up-to-date file, bytes that are not a database, and an
 * older layout. Tests that need a particular starting state write it through a plain SQLite
 * connection or file stream before the store opens the path. The last tests cover how error text
 * is stored and what a closed store still answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/catalogdb/test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::catalogdb {
namespace {

using testing::CatalogTest;
using testing::rowsOf;

TEST_F(CatalogTest, NewFileHasTheWholeSchemaAndIsNotReady) {
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "HTTP_DB"));
  // The filter leaves out SQLite's own objects, such as the automatic indexes behind primary keys.
  // The list is compared whole, so any table or index added to the layout has to be added here
  // too.
  EXPECT_EQ(rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
                 "type, name"),
            (std::vector<std::string>{
                "index|idx_barcodes_product", "index|idx_product_images_product_sort",
                "index|idx_product_images_sha256", "index|idx_variant_stocks_product",
                "table|applied_changes", "table|barcodes", "table|catalog_meta",
                "table|product_attributes", "table|product_images", "table|product_revisions",
                "table|products", "table|variant_attributes", "table|variant_packages",
                "table|variant_prices", "table|variant_stocks", "table|variants"}));
  // A new file has no ready row at all, and the status below must read that absence as not ready.
  EXPECT_EQ(rows("SELECT key, value FROM catalog_meta"),
            (std::vector<std::string>{"schema_version|6"}));
  catalogdb::Status status = store().Status();
  EXPECT_EQ(status.Path, path());
  EXPECT_FALSE(status.Ready);
  EXPECT_EQ(status.ProductCount, 0);
  // The whole text is compared, so a renamed, reordered or added field fails here. The path is
  // pasted in unescaped, which holds only while it has no character that JSON escapes.
  EXPECT_EQ(json::write(json::encode(status)),
            R"({"path":")" + path() +
                R"(","ready":false,"product_count":0,"barcode_count":0,)"
                R"("snapshot_revision":0,"current_revision":0,"source":"","configuration":"",)"
                R"("last_full_sync_at":"","last_delta_sync_at":"","last_successful_sync_at":"",)"
                R"("last_error":""})");
}

TEST(OpenCatalog, RefusesBlankPathsAndUnknownVersions) {
  EXPECT_EQ(OpenCatalog("  ").error().message, "catalog path is empty");

  // The cases share one file, each replacing the stored version before its open. The case that
  // succeeds comes last, since it rewrites the version and brings in the full layout.
  testsupport::TempDir dir;
  const std::string path = dir.file("catalog.db");
  struct Case {
    std::string stored;
    std::string error;  // empty: opens and rewrites the version as 6
  } cases[] = {
      {"7", "unsupported catalog schema_version=7"},
      {"five", R"(invalid catalog schema_version "five")"},
      {" 5 ", ""},
  };
  for (const Case& c : cases) {
    {
      // This connection lives only in the inner block, so the store does not meet it when it opens
      // the same file.
      auto db = sqlite::Database::open(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec(
          "CREATE TABLE IF NOT EXISTS catalog_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
      ASSERT_TRUE(
          db->exec("INSERT OR REPLACE INTO catalog_meta VALUES('schema_version',?)", c.stored));
    }
    auto store = OpenCatalog(path);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << store.error().message;
      (void)(*store)->Close();
      EXPECT_EQ(rowsOf(path, "SELECT value FROM catalog_meta WHERE key='schema_version'"),
                std::vector<std::string>{"6"});
    } else {
      ASSERT_FALSE(store) << c.stored;
      EXPECT_EQ(store.error().message, c.error);
      // A refusal must leave the stored version as it was: 7 stays 7 and is not overwritten with
      // 6.
      EXPECT_EQ(rowsOf(path, "SELECT value FROM catalog_meta WHERE key='schema_version'"),
                std::vector<std::string>{c.stored});
    }
  }
}

TEST(OpenCatalog, AnUpToDateFileOpensWithoutAWrite) {
  testsupport::TempDir dir;
  const std::string path = dir.file("catalog.db");
  // The store is a temporary that is gone when this statement ends; it only leaves a finished file
  // behind.
  ASSERT_TRUE(OpenCatalog(path));
  auto watcher = sqlite::Database::open(path);
  ASSERT_TRUE(watcher);
  // SQLite changes data_version on a connection when another connection commits to the file. The
  // values compare only within one connection, so the same watcher must read it before and after
  // the open.
  auto version = [&] {
    auto rows = watcher->query("PRAGMA data_version");
    return rows && *rows->next() ? rows->int64(0) : -1;
  };
  const auto before = version();
  auto store = OpenCatalog(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(version(), before);
}

TEST(OpenCatalog, AFileThatWillNotOpenIsOpenedAgainWithBackOff) {
  testsupport::TempDir dir;
  const std::string path = dir.file("catalog.db");
  std::ofstream(path) << "not a database, as a broken copy would leave it";
  clock::ManualClock clock;
  // With retryOpen set, a failed open still yields a store; its lookups answer as closed while the
  // attempts go on.
  auto store = OpenCatalog(path, {.clock = &clock, .retryOpen = true});
  ASSERT_TRUE(store) << store.error().message;
  const std::string cause = "sqlite code 26: file is not a database";
  EXPECT_EQ((*store)->Lookup("1").error().message, "catalog database is closed");
  EXPECT_EQ((*store)->Status().LastError,
            "catalog could not be opened, next attempt in 1 s: " + cause);

  // The retry must already be asleep on the manual clock before time moves; advanced earlier, the
  // clock could pass the second before the wait had begun.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(std::chrono::seconds(1));
  // The attempt runs on another thread, so its outcome is polled for. The second failure doubles
  // the wait from 1 s to 2 s.
  ASSERT_TRUE(testsupport::eventually([&] {
    return (*store)->Status().LastError.find("next attempt in 2 s") != std::string::npos;
  }));
  EXPECT_FALSE((*store)->Status().Ready);

  // A good catalog takes the broken file's place; the next attempt opens it.
  const std::string good = dir.file("good.db");
  {
    // This store ends with the block, so the finished file is no longer in use when it is renamed.
    auto other = OpenCatalog(good);
    ASSERT_TRUE(other);
    auto snapshot = (*other)->BeginSnapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE((*snapshot)->ApplyPage({testing::item("a", {"1"}, "5.00")}));
    // Finalize writes the ready mark and closes the snapshot's file; ActivateSnapshot refuses a
    // snapshot that has not been through it.
    ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 1, 1, "time"));
    ASSERT_TRUE((*other)->ActivateSnapshot(snapshot->get()));
  }
  std::filesystem::rename(good, path);
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(testsupport::eventually([&] { return (*store)->Status().Ready; }));
  EXPECT_EQ((*store)->Status().LastError, "");
  auto found = (*store)->Lookup("1");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->RetailPrice, "5.00");
}

// A file as an older release left it: no second price or stock columns on variants, fewer
// product columns (one recorded in capitals), and a revision row that must survive.
TEST(OpenCatalog, UpgradesAnOlderLayout) {
  testsupport::TempDir dir;
  const std::string path = dir.file("catalog.db");
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    for (const char* sql : {
             "CREATE TABLE catalog_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
             "INSERT INTO catalog_meta VALUES('schema_version','4'),('ready','1'),('custom','x')",
             "CREATE TABLE products(external_id TEXT PRIMARY KEY, code TEXT NOT NULL DEFAULT '', "
             "ARTICLE TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', "
             "base_unit TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 0, "
             "changed_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '')",
             "CREATE TABLE variants(external_id TEXT NOT NULL, characteristic_id TEXT NOT NULL, "
             "characteristic TEXT NOT NULL DEFAULT '', unit TEXT NOT NULL DEFAULT '', "
             "price_found INTEGER NOT NULL DEFAULT 0, retail_price TEXT, "
             "price_type TEXT NOT NULL DEFAULT '', currency TEXT NOT NULL DEFAULT '', "
             "price_unit TEXT NOT NULL DEFAULT '', price_period TEXT NOT NULL DEFAULT '', "
             "PRIMARY KEY(external_id, characteristic_id))",
             "CREATE TABLE product_revisions(external_id TEXT PRIMARY KEY, "
             "revision INTEGER NOT NULL DEFAULT 0, change_token TEXT NOT NULL DEFAULT '', "
             "deleted INTEGER NOT NULL DEFAULT 0)",
             "INSERT INTO products(external_id,name,revision) "
             "VALUES('a','Apple',3),('b','Bread',4)",
             "INSERT INTO variants(external_id,characteristic_id,price_found,retail_price) "
             "VALUES('a','__scanlume_base__',1,'5.50')",
             "INSERT INTO product_revisions VALUES('b',9,'tok',0)",
         }) {
      ASSERT_TRUE(db->exec(sql)) << sql;
    }
  }
  auto store = OpenCatalog(path);
  ASSERT_TRUE(store) << store.error().message;
  // Product a had no revision row and gets one from its own revision, 3, with an empty token.
  // Product b keeps its row at 9, although its product row says 4.
  EXPECT_EQ(rowsOf(path,
                   "SELECT external_id,revision,change_token,deleted FROM product_revisions "
                   "ORDER BY external_id"),
            (std::vector<std::string>{"a|3||0", "b|9|tok|0"}));
  EXPECT_EQ(rowsOf(path,
                   "SELECT second_price_found,second_price,second_price_type,stock_found,"
                   "stock,retail_price FROM variants"),
            (std::vector<std::string>{"0|NULL||0|NULL|5.50"}));
  // SQLite matches column names without regard to case, so ARTICLE already serves as article;
  // adding it again would fail as a duplicate column.
  EXPECT_EQ(rowsOf(path,
                   "SELECT article,category_id,category,weight,height,export_to_vexapost "
                   "FROM products WHERE external_id='a'"),
            (std::vector<std::string>{"|||NULL|NULL|NULL"}));
  // The upgrade touches only the version: an unfamiliar key survives, and a ready catalog stays
  // ready.
  EXPECT_EQ(rowsOf(path, "SELECT key,value FROM catalog_meta ORDER BY key"),
            (std::vector<std::string>{"custom|x", "ready|1", "schema_version|6"}));
  EXPECT_EQ((*store)->Status().ProductCount, 2);
}

TEST_F(CatalogTest, SetErrorKeepsTheFirstThousandBytesTrimmed) {
  store().SetError(std::string(3000, 'e'));
  EXPECT_EQ(store().Status().LastError, std::string(1000, 'e'));
  store().SetError("   ");
  EXPECT_EQ(store().Status().LastError, "");
  // The first letter takes two bytes, the 1000th and 1001st, so the cut drops it whole and leaves
  // 999 spaces, which trim to nothing. Trimming before the cut would have kept the word.
  store().SetError(std::string(999, ' ') + "ёж");  // the cut never splits a character
  EXPECT_EQ(store().Status().LastError, "");
}

TEST_F(CatalogTest, AClosedStoreAnswersAsClosed) {
  ASSERT_TRUE(store().Close());
  // Closing again succeeds and changes nothing.
  ASSERT_TRUE(store().Close());
  catalogdb::Status status = store().Status();
  EXPECT_EQ(status.Path, path());
  EXPECT_EQ(status.ProductCount, 0);
  EXPECT_EQ(store().SourceKey(), "");
  store().SetError("ignored");
  EXPECT_EQ(store().Lookup("1").error().message, "catalog database is closed");
  // A blank code gets an empty result even here, because it is answered before the store looks at
  // whether it is open.
  EXPECT_EQ(store().Lookup("  ").value(), LookupResult{});
  EXPECT_EQ(store().ApplyChanges({}, 1).error().message, "catalog database is closed");
  EXPECT_EQ(store().ApplyPriceTypes("a", "b").error().message, "catalog database is closed");
  EXPECT_EQ(store().ExportAll().error().message, "catalog database is closed");
  EXPECT_EQ(store().PruneAcknowledged({{"a", 1, "t"}}).error().message,
            "catalog database is closed");
  // With nothing to prune the call succeeds without needing the database, unlike the one above.
  EXPECT_TRUE(store().PruneAcknowledged({}));
}

}  // namespace
}  // namespace scanlume::catalogdb
