#include "internal/sqlitedriver/shared_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "internal/sqlitedriver/database.h"
#include "testing/support/child_test.h"
#include "testing/support/process_maps.h"
#include "testing/support/temp_dir.h"

namespace scanlume::sqlite {
namespace {

using testsupport::ChildTest;
using testsupport::mapsOf;
using testsupport::reported;
using testsupport::TempDir;

// Every row's key and bytes folded into one text, so two connections can be compared.
std::string digest(Database& db) {
  auto rows = db.query("SELECT k, v FROM t ORDER BY k");
  if (!rows) return "error: " + rows.error().message;
  std::uint64_t hash = 14695981039346656037ull;
  std::int64_t count = 0;
  while (true) {
    auto more = rows->next();
    if (!more) return "error: " + more.error().message;
    if (!*more) break;
    ++count;
    hash = (hash ^ static_cast<std::uint64_t>(rows->int64(0))) * 1099511628211ull;
    for (unsigned char byte : rows->blob(1)) hash = (hash ^ byte) * 1099511628211ull;
  }
  return std::to_string(count) + " rows " + std::to_string(hash);
}

class SharedMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = SharedMap::create();
    ASSERT_TRUE(made) << made.error().message;
    map_ = *made;
    writer_ = open(path_, {});
    ASSERT_TRUE(writer_->exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  }

  static std::optional<Database> open(const std::string& path, OpenOptions options) {
    auto db = Database::open(path, options);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return std::nullopt;
    return std::move(*db);
  }

  // Rows of random bytes, in one transaction, written through to the file itself.
  void addRows(int count, int bytes) {
    auto tx = writer_->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(tx->exec("INSERT INTO t(v) VALUES(randomblob(?))", std::int64_t{bytes}));
    }
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(writer_->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  TempDir dir_{testsupport::memoryBackedBase()};
  const std::string path_ = dir_.file("mapped.db");
  std::shared_ptr<SharedMap> map_;
  std::optional<Database> writer_;
};

TEST_F(SharedMapTest, ReadersShareOneMapAndSeeEveryCommit) {
  addRows(300, 3000);
  std::vector<Database> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::move(*open(path_, {.sharedMap = map_})));
  const auto allAgree = [&] {
    const std::string expected = digest(*writer_);
    for (Database& reader : readers) EXPECT_EQ(digest(reader), expected);
  };
  allAgree();
  EXPECT_EQ(mapsOf(path_), 1);

  // Changed pages are read from the log first and from the file once checkpointed.
  ASSERT_TRUE(writer_->exec("UPDATE t SET v=randomblob(2000) WHERE k%7=0"));
  allAgree();
  ASSERT_TRUE(writer_->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  allAgree();

  // The file grows past what the first map reaches: readers move to a larger one, and the
  // smaller one goes once nobody reads through it.
  addRows(12, 1 << 20);
  allAgree();
  EXPECT_EQ(mapsOf(path_), 1);
}

TEST_F(SharedMapTest, TheLogPositionMovesWithEveryCommit) {
  addRows(5, 100);
  auto reader = open(path_, {.sharedMap = map_});
  ASSERT_NE(digest(*reader), "");
  const auto before = reader->logPosition();
  ASSERT_TRUE(before);
  EXPECT_EQ(reader->logPosition(), before);

  ASSERT_TRUE(writer_->exec("INSERT INTO t(v) VALUES(x'01')"));
  const auto moved = reader->logPosition();
  EXPECT_NE(moved, before);
  // Writing the log back into the file changes nothing a reader sees; starting it over does.
  ASSERT_TRUE(writer_->exec("PRAGMA wal_checkpoint(PASSIVE)"));
  EXPECT_EQ(reader->logPosition(), moved);
  ASSERT_TRUE(writer_->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(writer_->exec("INSERT INTO t(v) VALUES(x'02')"));
  EXPECT_NE(reader->logPosition(), moved);

  auto plain = open(path_, {});
  ASSERT_NE(digest(*plain), "");
  EXPECT_EQ(plain->logPosition(), std::nullopt);
}

// A file loaded under one name and renamed before its first connection: the connections find
// the loaded map by the file's identity.
TEST_F(SharedMapTest, AFileLoadedAheadIsReadThroughThatMapAfterARename) {
  addRows(40, 3000);
  const std::string expected = digest(*writer_);
  writer_.reset();
  const std::string staged = dir_.file("staged.db");
  std::filesystem::rename(path_, staged);
  ASSERT_TRUE(map_->preload(staged));
  EXPECT_EQ(mapsOf(staged), 1);

  std::filesystem::rename(staged, path_);
  auto reader = open(path_, {.sharedMap = map_});
  EXPECT_EQ(digest(*reader), expected);
  EXPECT_EQ(mapsOf(path_), 1);

  // Loaded again while a connection reads it: that map is filled, no second one is made.
  ASSERT_TRUE(map_->preload(path_));
  EXPECT_EQ(mapsOf(path_), 1);
  EXPECT_EQ(digest(*reader), expected);

  // The map serves that file only.
  auto other = open(dir_.file("other.db"), {});
  other.reset();
  auto refused = map_->preload(dir_.file("other.db"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the shared map serves another file");
}

TEST_F(SharedMapTest, AFileReplacedUnderItsPathIsReadAsItIs) {
  addRows(50, 3000);
  const std::string first = digest(*writer_);
  {
    auto reader = open(path_, {.sharedMap = map_});
    EXPECT_EQ(digest(*reader), first);
  }
  writer_.reset();

  const std::string other = dir_.file("other.db");
  auto replacement = open(other, {});
  ASSERT_TRUE(replacement->exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE(
      replacement->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<70) "
                        "INSERT INTO t(v) SELECT randomblob(2500) FROM n"));
  const std::string second = digest(*replacement);
  replacement.reset();
  std::filesystem::rename(other, path_);

  auto reader = open(path_, {.sharedMap = map_});
  EXPECT_EQ(digest(*reader), second);
  EXPECT_NE(second, first);
}

// Run only as a child: another process that reads the file and closes it, as the manager or an
// administrator's tool would. Closing its only connection checkpoints the log and deletes it,
// unless a connection of another process still holds the file.
TEST(SharedMapChild, ReadAndClose) {
  auto db = Database::open(std::getenv("SCANLUME_TEST_DB"));
  ASSERT_TRUE(db) << db.error().message;
  std::cout << "digest=[" << digest(*db) << "]\n";
  ASSERT_TRUE(db->close());
}

// The library's locks on a file belong to the process: closing any descriptor of the file in it
// drops them all. Loading the map, opening and closing readers through it must leave them, so
// that another process cannot take the file for itself and delete the log under our writer.
TEST_F(SharedMapTest, AnotherProcessCannotTakeTheFileFromConnectionsThatReadThroughTheMap) {
  addRows(20, 500);
  ASSERT_TRUE(map_->preload(path_));
  auto reader = open(path_, {.sharedMap = map_});
  {
    auto passing = open(path_, {.sharedMap = map_});
    EXPECT_EQ(digest(*passing), digest(*reader));
  }
  ASSERT_TRUE(writer_->exec("INSERT INTO t(v) VALUES(x'01')"));
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));

  const auto readInChild = [&] {
    ChildTest child("SharedMapChild.ReadAndClose", {{"SCANLUME_TEST_DB", path_}});
    const auto outcome = child.wait();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    return reported(outcome.output, "digest");
  };
  EXPECT_EQ(readInChild(), digest(*writer_));
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
  // What the writer commits next is in the log every process reads.
  ASSERT_TRUE(writer_->exec("INSERT INTO t(v) VALUES(x'02')"));
  EXPECT_EQ(readInChild(), digest(*writer_));
  EXPECT_EQ(digest(*reader), digest(*writer_));
}

}  // namespace
}  // namespace scanlume::sqlite
