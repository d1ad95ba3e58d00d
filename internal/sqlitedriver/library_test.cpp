#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "internal/sqlitedriver/database.h"
#include "testing/support/child_test.h"
#include "testing/support/temp_dir.h"

namespace scanlume::sqlite {
namespace {

using testsupport::ChildTest;
using testsupport::reported;
using testsupport::TempDir;

std::string openError(const std::string& path) {
  auto db = Database::open(path);
  return db ? "opened" : db.error().message;
}

// Run only as a child: opens twice, then once more with the override removed, and prints what
// each open gave. The library is bound once per process, so all three must agree.
TEST(LibraryChild, OpenThreeTimes) {
  const std::string path = std::getenv("SCANLUME_TEST_DB");
  std::cout << "first=[" << openError(path) << "]\n";
  std::cout << "second=[" << openError(path) << "]\n";
  unsetenv("SCANLUME_SQLITE_LIBRARY");
  std::cout << "third=[" << openError(path) << "]\n";
}

// Run only as a child: works through a library that has no sqlite3_reset, so each run of a
// kept statement compiles it afresh.
TEST(LibraryChild, StatementsWithoutReset) {
  auto db = Database::open(std::getenv("SCANLUME_TEST_DB"));
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER NOT NULL)"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->exec("INSERT INTO t(a) VALUES(?)", i));
  auto statement = db->prepare("SELECT COUNT(*), SUM(a) FROM t WHERE a>=?");
  ASSERT_TRUE(statement);
  for (int from : {1, 2, 3}) {
    auto rows = statement->query(from);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->next(), true);
    std::cout << "from" << from << "=[" << rows->int64(0) << "," << rows->int64(1) << "]\n";
  }
  std::cout << "closed=[" << (db->close() ? "ok" : "failed") << "]\n";
}

struct BindingCase {
  const char* name;
  std::string library;
  std::string first;  // the start of the expected error
  std::string cause;  // a part of the loader's reason
  friend void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }
};

class LibraryBinding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(LibraryBinding, FailureIsReportedAndRemembered) {
  const BindingCase& c = GetParam();
  TempDir dir;
  ChildTest child("LibraryChild.OpenThreeTimes",
                  {{"SCANLUME_SQLITE_LIBRARY", c.library}, {"SCANLUME_TEST_DB", dir.file("x.db")}});
  const auto outcome = child.wait();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  const std::string first = reported(outcome.output, "first");
  EXPECT_EQ(first.rfind(c.first, 0), 0u) << first;
  EXPECT_NE(first.find(c.cause), std::string::npos) << first;
  EXPECT_EQ(reported(outcome.output, "second"), first);
  EXPECT_EQ(reported(outcome.output, "third"), first);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.db")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryBinding,
    ::testing::Values(BindingCase{"missing", "/nonexistent/libsqlite3.so.0",
                                  "/nonexistent/libsqlite3.so.0 is unavailable: ", "No such file"},
                      BindingCase{"incomplete", SCANLUME_INCOMPLETE_SHIM,
                                  std::string(SCANLUME_INCOMPLETE_SHIM) + " API is incomplete: ",
                                  "undefined symbol: sqlite3_db_handle"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryBindingFallback, StatementsRunWithoutReset) {
  TempDir dir;
  ChildTest child("LibraryChild.StatementsWithoutReset",
                  {{"SCANLUME_SQLITE_LIBRARY", SCANLUME_NO_RESET_SHIM},
                   {"SCANLUME_TEST_DB", dir.file("x.db")}});
  const auto outcome = child.wait();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(reported(outcome.output, "from1"), "3,6");
  EXPECT_EQ(reported(outcome.output, "from2"), "2,5");
  EXPECT_EQ(reported(outcome.output, "from3"), "1,3");
  EXPECT_EQ(reported(outcome.output, "closed"), "ok");
}

}  // namespace
}  // namespace scanlume::sqlite
