/*
 * Checks the hub status, the backup settings and the catalog upload state against real database
 * files in a temporary folder. The tests act through the store's methods and, where they need data
 * the store would not write itself, through a second raw connection to the same file. Results are
 * read back through the store or as encoded JSON, so the stored form, the defaults and the
 * optional keys are all covered. Time comes from the fixture's clock, which a test moves by hand.
 */
#include <filesystem>
#include <fstream>

#include "internal/json/json.h"
#include "internal/managerstore/store_test_support.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusTest : public StoreTest {
 protected:
  // Writes to manager_meta directly, since SetBackupConfig() would replace the odd values these
  // tests need. A failing ASSERT here leaves only this helper, and the calling test carries on.
  void setMeta(const std::string& key, const std::string& value) {
    auto manager = raw(store_->managerPath());
    ASSERT_TRUE(
        manager.exec("INSERT OR REPLACE INTO manager_meta(key,value) VALUES(?,?)", key, value));
  }
};

TEST_F(StatusTest, FreshHubReadsAsEmptyWithDefaults) {
  auto status = store_->Status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->hubDir, (dir_.path() / "DataHub").string());
  EXPECT_EQ(status->recoveryDir, (dir_.path() / "recovery").string());
  EXPECT_GT(status->managerBytes, 0);
  EXPECT_FALSE(status->catalog.ready);
  EXPECT_EQ(status->catalog.productCount, 0);

  // The encoded form is compared as text, so these checks also fix the key order and which keys
  // may be absent.
  const json::Value value = json::encode(*status);
  EXPECT_EQ(value.find("source")->find("status")->asString(), "not_configured");
  EXPECT_EQ(json::write(*value.find("clients")), "[]");
  EXPECT_EQ(json::write(*value.find("pairing")), R"({"active":false})");
  EXPECT_EQ(json::write(*value.find("queue")),
            R"({"pending":0,"unknown":0,"failed":0,"recovery":0,"inbox_pending":0,)"
            R"("inbox_claimed":0,"inbox_done":0})");
  // external_path is empty and therefore missing, while updated_at has no such rule and shows its
  // 0.
  EXPECT_EQ(json::write(*value.find("backup")),
            R"({"enabled":false,"keep_hourly":24,"keep_daily":7,"interval_hours":1,)"
            R"("daily_hour":2,"updated_at":0})");
  for (const char* absent :
       {"source_fields", "last_backup_at", "last_backup_path", "last_backup_error"}) {
    EXPECT_EQ(value.find(absent), nullptr) << absent;
  }
}

TEST_F(StatusTest, BackupSettingsReadWithDefaults) {
  struct Case {
    const char* interval;  // nullptr: no value stored
    const char* dailyHour;
    std::int64_t intervalHours;
    std::int64_t expectedHour;
  };
  // "0" is below 1 and "x" parses to 0, so both intervals become 1; " 6" does too, as the interval
  // is not trimmed. Hours "24" and "-1" are out of range and give 2, "noon" parses to the valid
  // hour 0, and " 5 " is trimmed to 5.
  for (const Case& c : {Case{nullptr, nullptr, 1, 2}, Case{"0", "24", 1, 2}, Case{"6", "-1", 6, 2},
                        Case{"12", "0", 12, 0}, Case{"x", "noon", 1, 0}, Case{" 6", " 5 ", 1, 5}}) {
    {
      // Both keys are removed before each case so that nullptr really means no stored value. The
      // block ends this connection before setMeta opens its own.
      auto manager = raw(store_->managerPath());
      ASSERT_TRUE(manager.exec(
          "DELETE FROM manager_meta WHERE key IN ('backup_interval_hours','backup_daily_hour')"));
    }
    if (c.interval) setMeta("backup_interval_hours", c.interval);
    if (c.dailyHour) setMeta("backup_daily_hour", c.dailyHour);
    auto config = store_->BackupConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->intervalHours, c.intervalHours) << (c.interval ? c.interval : "none");
    EXPECT_EQ(config->dailyHour, c.expectedHour) << (c.dailyHour ? c.dailyHour : "none");
  }
}

TEST_F(StatusTest, BackupSettingsAndResultsAreStored) {
  // Every number here is unusable: 0 and -3 become 24 and 7, 5 is not an offered interval and
  // becomes 1, and hour 30 becomes 2.
  auto updatedAt = store_->SetBackupConfig(" /mnt/backup ", true, 0, -3, 5, 30);
  ASSERT_TRUE(updatedAt);
  auto config = store_->BackupConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->externalPath, "/mnt/backup");
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->keepHourly, 24);
  EXPECT_EQ(config->keepDaily, 7);
  EXPECT_EQ(config->intervalHours, 1);
  EXPECT_EQ(config->dailyHour, 2);
  EXPECT_EQ(config->updatedAt, *updatedAt);
  // Usable values must pass unchanged, including hour 0, which a check for "not set" could easily
  // swallow.
  ASSERT_TRUE(store_->SetBackupConfig("", false, 48, 14, 12, 0));
  config = store_->BackupConfig();
  EXPECT_EQ(config->keepHourly, 48);
  EXPECT_EQ(config->intervalHours, 12);
  EXPECT_EQ(config->dailyHour, 0);

  store_->recordBackupResult("/data/recovery/manual/20240101_000000", std::nullopt);
  // Puts an hour between success and failure, so the time check below would notice if the failure
  // had moved lastBackupAt.
  clock_.advance(1h);
  // The folder given with a failure must be ignored, and 2500 bytes of error text must be cut to
  // 2000.
  store_->recordBackupResult("/elsewhere", Error(std::string(2500, 'e')));
  auto status = store_->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lastBackupAt, nowSeconds() - 3600);
  EXPECT_EQ(status->lastBackupPath, "/data/recovery/manual/20240101_000000");
  EXPECT_EQ(status->lastBackupError.size(), 2000u);
}

TEST_F(StatusTest, CatalogUploadStateIsWrittenWhole) {
  // The spaces around the state show that it is not trimmed, and the 3000-byte error goes past the
  // storage limit.
  ServerCatalogStatus written{.state = " running ",
                              .lastMode = "full",
                              .lastRevision = 12,
                              .lastSuccessAt = "2024-01-01T00:00:00Z",
                              .lastAttemptAt = "2024-01-01T00:01:00Z",
                              .lastError = std::string(3000, 'e'),
                              .pendingJobs = 3};
  ASSERT_TRUE(store_->SetServerCatalogStatus(written));
  const auto read = store_->ServerCatalogStatus();
  EXPECT_EQ(read.state, " running ");
  EXPECT_EQ(read.lastMode, "full");
  EXPECT_EQ(read.lastRevision, 12);
  EXPECT_EQ(read.lastSuccessAt, written.lastSuccessAt);
  EXPECT_EQ(read.lastAttemptAt, written.lastAttemptAt);
  EXPECT_EQ(read.lastError, std::string(2000, 'e'));
  EXPECT_EQ(read.pendingJobs, 3);
}

TEST_F(StatusTest, SizesAndCatalogFigures) {
  // One file sits in a subfolder and one at the top, so the expected 100 + 23 = 123 bytes needs a
  // recursive walk that leaves out the directories' own sizes.
  fs::create_directories(dir_.path() / "DataHub" / "images" / "ab");
  std::ofstream(dir_.path() / "DataHub" / "images" / "ab" / "1.jpg") << std::string(100, 'x');
  std::ofstream(dir_.path() / "DataHub" / "images" / "2.jpg") << std::string(23, 'x');
  {
    auto catalog = raw(store_->catalogPath());
    // Builds a partial catalog by hand: some counted tables are left out, and snapshot_revision is
    // not a number, to show that each gap reads as 0 without spoiling the other figures.
    for (const char* sql :
         {"CREATE TABLE catalog_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE products(id TEXT)", "CREATE TABLE product_attributes(id TEXT)",
          "CREATE TABLE variant_attributes(id TEXT)",
          "INSERT INTO catalog_meta VALUES('ready','1'),('source','onec'),"
          "('current_revision','17'),('snapshot_revision','x')",
          "INSERT INTO products VALUES('a'),('b')", "INSERT INTO product_attributes VALUES('a')",
          "INSERT INTO variant_attributes VALUES('a'),('b')"}) {
      ASSERT_TRUE(catalog.exec(sql)) << sql;
    }
  }
  auto status = store_->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->imagesBytes, 123);
  EXPECT_EQ(status->catalogBytes, static_cast<std::int64_t>(fs::file_size(store_->catalogPath())));
  EXPECT_TRUE(status->catalog.ready);
  EXPECT_EQ(status->catalog.source, "onec");
  EXPECT_EQ(status->catalog.productCount, 2);
  EXPECT_EQ(status->catalog.barcodeCount, 0);  // no such table
  // 1 product attribute plus 2 variant attributes.
  EXPECT_EQ(status->catalog.attributeCount, 3);
  EXPECT_EQ(status->catalog.currentRevision, 17);
  EXPECT_EQ(status->catalog.snapshotRevision, 0);
}

TEST_F(StatusTest, VacuumCopiesAConsistentFile) {
  ASSERT_TRUE(store_->Enqueue("m", "t", "", "payload"));
  // The apostrophe would end a quoted SQL string early, so the copy succeeds only if the path is
  // bound as a value.
  const std::string target = (dir_.path() / "it's a copy.db").string();
  // Leftovers at the target and its -wal name must be removed first, since VACUUM INTO does not
  // overwrite a file with content.
  std::ofstream(target) << "stale";
  std::ofstream(target + "-wal") << "stale";
  ASSERT_TRUE(store_->vacuumInto(DatabaseFile::Queue, target));
  EXPECT_FALSE(fs::exists(target + "-wal"));
  {
    // The block closes this connection before the same target is replaced by the next copy.
    auto copy = raw(target);
    EXPECT_EQ(scalar(copy, "SELECT payload FROM outbox"), "payload");
  }
  // Copies the other database over the first copy, which covers both branches of vacuumInto() and
  // replacing a real database file.
  ASSERT_TRUE(store_->vacuumInto(DatabaseFile::Manager, target));
  auto copy = raw(target);
  EXPECT_EQ(scalar(copy, "SELECT status FROM source_profile"), "not_configured");
}

}  // namespace
}  // namespace scanlume::managerstore
