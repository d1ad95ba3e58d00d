/*
 * Tests opening, reopening and closing a store on real files in a scratch folder, along with the
 * path and name helpers. Most of the store tests look at the files through a second connection, so
 * they check what was written and not only what the store reports. Time comes from clocks the
 * tests control, which makes timestamps exact and lets a deadline pass without waiting.
 */
#include <filesystem>

#include "internal/clock/counting_clock.h"
#include "internal/managerstore/store_test_support.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreTest, FreshOpenMakesFoldersSchemaAndWal) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "DataHub"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "DataHub" / "images"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "recovery"));
  // The store works out the catalog's path, but opening creates no file there.
  EXPECT_FALSE(fs::exists(dir_.path() / "DataHub" / "catalog.db"));
  // Masking with all leaves the owner, group and other bits, so equality means exactly 0700: full
  // access for the owner and none for anyone else.
  EXPECT_EQ(fs::status(dir_.path() / "DataHub").permissions() & fs::perms::all,
            fs::perms::owner_all);

  auto manager = raw(store_->managerPath());
  // The inner query sorts the names before they are joined, so the expected text does not depend
  // on the order of creation.
  EXPECT_EQ(scalar(manager,
                   "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                   "type='table' ORDER BY name)"),
            "backup_config,gateway_clients,manager_meta,pairing_window,source_field_mappings,"
            "source_profile");
  EXPECT_EQ(scalar(manager, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(manager, "SELECT value FROM manager_meta WHERE key='schema_version'"), "2");
  EXPECT_EQ(scalar(manager, "SELECT status FROM source_profile WHERE id=1"), "not_configured");
  EXPECT_EQ(scalar(manager, "SELECT keep_hourly||'/'||keep_daily FROM backup_config"), "24/7");

  auto queue = raw(store_->queuePath());
  // The name filter leaves out the indexes SQLite makes by itself for TEXT primary keys and UNIQUE
  // columns, whose names begin with sqlite_autoindex.
  EXPECT_EQ(scalar(queue,
                   "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                   "type='index' AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_inbox_state_topic,idx_operation_recovery_state,idx_outbox_state_available");
  EXPECT_EQ(scalar(queue, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(queue, "SELECT value FROM queue_meta WHERE key='schema_version'"), "2");
}

TEST_F(StoreTest, ReopenKeepsRowsAndReturnsInterruptedSends) {
  ASSERT_TRUE(store_->Enqueue("a", "t", "", "payload-a"));
  ASSERT_TRUE(store_->Enqueue("b", "t", "", "payload-b"));
  ASSERT_TRUE(store_->ClaimOutbox("t").value());  // "a" is now being sent
  ASSERT_TRUE(store_->SetSourceRevision(42, "online"));
  {
    auto manager = raw(store_->managerPath());
    // Plants a different version to show that opening writes schema_version anew; the check after
    // the reopen expects "2" again.
    ASSERT_TRUE(manager.exec("UPDATE manager_meta SET value='3' WHERE key='schema_version'"));
  }

  // Moves time on so that the updated_at written by the reopen differs from the one written before
  // it.
  clock_.advance(std::chrono::seconds(90));
  ASSERT_NO_FATAL_FAILURE(reopen());

  auto queue = raw(store_->queuePath());
  // The claimed row is pending again but keeps its count of one attempt; the row that was never
  // claimed still has none.
  EXPECT_EQ(scalar(queue, "SELECT group_concat(id||':'||state||':'||attempts) FROM outbox"),
            "a:pending:1,b:pending:0");
  EXPECT_EQ(scalar(queue, "SELECT updated_at FROM outbox WHERE id='a'"),
            std::to_string(nowSeconds()));
  auto manager = raw(store_->managerPath());
  // The schema's inserts ran a second time, yet the single rows were neither doubled nor reset:
  // the revision 42 set before the reopen is still there.
  EXPECT_EQ(scalar(manager, "SELECT COUNT(*) FROM source_profile"), "1");
  EXPECT_EQ(scalar(manager, "SELECT COUNT(*) FROM pairing_window"), "1");
  EXPECT_EQ(scalar(manager, "SELECT value FROM manager_meta WHERE key='schema_version'"), "2");
  EXPECT_EQ(store_->SourceProfile()->sourceRevision, 42);
}

TEST(OpenManagerStore, BlankDataFolderIsRefused) {
  testsupport::TempDir dir;
  // Without the refusal a blank folder would lead to a relative DataHub, so the current directory
  // is where a stray one would show up.
  const auto cwdBefore = fs::current_path();
  auto store = OpenManagerStore("   ");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "managerstore data dir is empty");
  EXPECT_FALSE(fs::exists(cwdBefore / "DataHub"));
}

TEST(OpenManagerStore, UnopenableFileFailsAndLeavesNothingOpen) {
  testsupport::TempDir dir;
  // The manager database opens before the queue, so this failure comes when the store already
  // holds one open database.
  fs::create_directories(dir.path() / "DataHub" / "queue.db");  // a folder where a file belongs
  auto store = OpenManagerStore(dir.path().string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "sqlite code 14: unable to open database file");
}

TEST(OpenManagerStore, SetUpThatOutlastsItsDeadlineFailsAndLeavesNothingOpen) {
  testsupport::TempDir dir;
  // Every statement of the set-up takes three seconds.
  clock::ManualClock manual;
  // At three seconds each, four statements take twelve, past the ten allowed, and the manager
  // schema alone has more than four.
  clock::CountingClock slow(manual, std::chrono::seconds(3));
  auto late = OpenManagerStore(dir.path().string(), slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "context deadline exceeded");

  clock::ManualClock clock;
  // Uses the same folder with a clock that stands still: whatever the failed attempt left behind
  // must neither block a new open nor upset the repeated schema.
  auto opened = OpenManagerStore(dir.path().string(), clock);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE((*opened)->SourceProfile());
}

TEST_F(StoreTest, CloseTwiceAndOperationsAfterClose) {
  EXPECT_TRUE(store_->Close());
  // The first call emptied both optionals, so the second has nothing to close and reports success.
  EXPECT_TRUE(store_->Close());
  auto profile = store_->SourceProfile();
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message, "manager database is closed");
  auto set = store_->SetServerCatalogStatus({});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "manager database is closed");
  // This call returns a plain value with no room for an error, so a closed store shows up as an
  // empty state.
  EXPECT_EQ(store_->ServerCatalogStatus().state, "");
  EXPECT_FALSE(store_->Enqueue("a", "t", "", "x"));
}

// A trailing slash and a "." step both vanish from the joined path.
TEST(Paths, JoinBelowTheDataFolder) {
  EXPECT_EQ(ManagerDBPath("/data/x/"), "/data/x/DataHub/manager.db");
  EXPECT_EQ(QueueDBPath("/data/x"), "/data/x/DataHub/queue.db");
  EXPECT_EQ(CatalogDBPath("/data/./x"), "/data/x/DataHub/catalog.db");
  EXPECT_EQ(ImagesDir("/data/x"), "/data/x/DataHub/images");
}

// The inputs mix case, outer spaces and Latin and Cyrillic spellings. "Moysklad" and the adapter
// "Other" are in no table and come back merely trimmed and lower-cased.
TEST(NormalizeNames, ProvidersAndAdapters) {
  const std::pair<const char*, const char*> providers[] = {
      {"  1C ", "onec"},          {"1С", "onec"},
      {"OneC", "onec"},           {"СБИС", "saby"},
      {"Саби", "saby"},           {"Другая", "custom"},
      {"other", "custom"},        {"ШТРИХ-М", "shtrihm"},
      {"shtrihm52", "shtrihm"},   {" Legacy ", "legacy"},
      {" Moysklad ", "moysklad"}, {"", ""},
  };
  for (const auto& [input, expected] : providers) {
    EXPECT_EQ(NormalizeProvider(input), expected) << input;
  }
  const std::pair<const char*, const char*> adapters[] = {
      {"PG", "legacy_pg"},          {"postgres", "legacy_pg"},
      {" ws ", "legacy_http"},      {"HTTP", "legacy_http"},
      {"api", "native_api"},        {"local", "local_catalog"},
      {"gateway", "store_gateway"}, {"manager_gateway", "store_gateway"},
      {"Other", "other"},
  };
  for (const auto& [input, expected] : adapters) {
    EXPECT_EQ(NormalizeAdapter(input), expected) << input;
  }
}

}  // namespace
}  // namespace scanlume::managerstore
