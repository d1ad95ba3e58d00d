/*
 * Drives the SQLite driver through databases in temporary directories and compares what it
 * returns, stores and reports with literal expectations. The fixture opens a fresh file for each
 * of its tests, and its scalar helper runs a query to read back one value, so a check can look at
 * what SQLite holds and not only at what a call returned. Two parameterized suites cover values on
 * their way in and on their way out; the other tests cover errors, closing, transactions, waiting
 * and stopping. Tests that need their own options or a second connection open databases
 * themselves. Driver messages are matched word for word in many places, so rewording one breaks
 * tests here.
 */
#include "internal/sqlitedriver/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/support/temp_dir.h"

namespace scanlume::sqlite {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so db() is never called on an
  // empty optional.
  void SetUp() override {
    auto opened = Database::open(dir_.file("test.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  Database& db() { return *db_; }

  // The single value of a one-row, one-column query, as text.
  std::string scalar(std::string_view sql) {
    // Failures come back as text instead of stopping the test, so a mismatch in the caller's
    // EXPECT_EQ prints the driver's reason.
    auto rows = db().query(sql);
    if (!rows) return "error: " + rows.error().message;
    auto row = rows->next();
    if (!row) return "error: " + row.error().message;
    if (!*row) return "no row";
    // Numbers are read as text too, which is why callers compare a COUNT(*) with "0" or "100".
    return rows->string(0);
  }

  // Declared before db_, so it is destroyed after it: the connection is gone before its directory
  // object is.
  TempDir dir_;
  std::optional<Database> db_;
};

struct EncodingCase {
  const char* name;
  Arg arg;
  const char* storedType;
  std::string storedLiteral;  // quote() of the stored value
  // GoogleTest finds this by argument-dependent lookup and prints the name; without it a failing
  // case would be shown as raw bytes.
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentEncoding : public DatabaseTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(ArgumentEncoding, StoresTheValueAsSpecified) {
  const EncodingCase& c = GetParam();
  // The column has no declared type, so SQLite applies no affinity and keeps the type that was
  // bound. A TEXT or INTEGER column could convert the value and hide a wrong encoding.
  ASSERT_TRUE(db().exec("CREATE TABLE v(x)"));
  auto inserted = db().execArgs("INSERT INTO v(x) VALUES(?)", std::span(&c.arg, 1));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(scalar("SELECT typeof(x) FROM v"), c.storedType);
  EXPECT_EQ(scalar("SELECT quote(x) FROM v"), c.storedLiteral);
}

// Midnight plus 12 hours minus 3 is 09:00 UTC, the hour both time cases expect. The sum counts
// whole hours; adding 500ms below yields a time point in milliseconds, which is stored as ".5".
const auto kNoonInMoscow =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 15) + 12h - 3h;  // 12:00 at UTC+3

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentEncoding,
    ::testing::Values(
        EncodingCase{"true", toArg(true), "integer", "1"},
        EncodingCase{"false", toArg(false), "integer", "0"},
        EncodingCase{"uint32_max", toArg(std::uint32_t{4294967295u}), "integer", "4294967295"},
        EncodingCase{"int8", toArg(std::int8_t{-5}), "integer", "-5"},
        EncodingCase{"int64_min", toArg(INT64_MIN), "integer", "-9223372036854775808"},
        EncodingCase{"float_tenth", toArg(0.1), "text", "'0.1'"},
        EncodingCase{"float_million", toArg(1000000.0), "text", "'1e+06'"},
        EncodingCase{"float_hundred_thousand", toArg(100000.0), "text", "'100000'"},
        EncodingCase{"float_small", toArg(0.00001), "text", "'1e-05'"},
        EncodingCase{"empty_text", toArg(""), "text", "''"},
        EncodingCase{"text", toArg("привет"), "text", "'привет'"},
        EncodingCase{"empty_blob", toArg(Blob{""}), "null", "NULL"},
        EncodingCase{"blob", toArg(Blob{"\x01\xff"}), "blob", "X'01FF'"},
        EncodingCase{"null", toArg(nullptr), "null", "NULL"},
        EncodingCase{"time_whole_second", toArg(kNoonInMoscow), "text", "'2024-03-15T09:00:00Z'"},
        EncodingCase{"time_with_fraction", toArg(kNoonInMoscow + 500ms), "text",
                     "'2024-03-15T09:00:00.5Z'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadingCase {
  const char* name;
  const char* literal;
  Value expected;
  friend void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }
};

class ColumnReading : public DatabaseTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(ColumnReading, GivesTheStoredType) {
  const ReadingCase& c = GetParam();
  // The literal goes into the SQL rather than through an argument, since binding would change some
  // values first: 1.5 would arrive as text and an empty blob as NULL.
  auto rows = db().query(std::string("SELECT ") + c.literal);
  ASSERT_TRUE(rows) << rows.error().message;
  // Comparing with true rejects both an error and an early end; a plain truth test would accept a
  // successful result that holds false.
  ASSERT_EQ(rows->next(), true);
  EXPECT_EQ(rows->value(0), c.expected);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
// would give ...992. The text with a zero byte is three bytes long and would shrink to "a" if its
// length were found by strlen. X'' must read back as an empty blob, distinct from NULL.
INSTANTIATE_TEST_SUITE_P(Cases, ColumnReading,
                         ::testing::Values(ReadingCase{"integer", "42", Value(std::int64_t{42})},
                                           ReadingCase{"big_integer", "9007199254740993",
                                                       Value(std::int64_t{9007199254740993})},
                                           ReadingCase{"real", "1.5", Value(1.5)},
                                           ReadingCase{"text", "'abc'", Value(std::string("abc"))},
                                           ReadingCase{"text_with_zero_byte",
                                                       "CAST(X'610062' AS TEXT)",
                                                       Value(std::string("a\0b", 3))},
                                           ReadingCase{"empty_blob", "X''", Value(BlobValue{""})},
                                           ReadingCase{"null", "NULL", Value(nullptr)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows from the argument encoding: empty text is bound as text, while an empty blob is bound as
// NULL and so trips the constraint.
TEST_F(DatabaseTest, EmptyTextFitsNotNullColumnButEmptyBlobDoesNot) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(c TEXT NOT NULL)"));
  EXPECT_TRUE(db().exec("INSERT INTO t(c) VALUES(?)", ""));
  EXPECT_EQ(scalar("SELECT quote(c) FROM t"), "''");
  auto blob = db().exec("INSERT INTO t(c) VALUES(?)", Blob{""});
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message, "sqlite code 19: NOT NULL constraint failed: t.c");
}

// The text after the first statement is ignored without an error: exec succeeds, and the table
// holds "1" rather than "1,2".
TEST_F(DatabaseTest, OnlyTheFirstOfSeveralStatementsRuns) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a INTEGER)"));
  ASSERT_TRUE(db().exec("INSERT INTO t(a) VALUES(1); INSERT INTO t(a) VALUES(2)"));
  EXPECT_EQ(scalar("SELECT group_concat(a) FROM t"), "1");
}

// SQLite itself treats an unbound placeholder as NULL and would insert (1, 2, NULL), so the driver
// has to compare the counts before it runs the statement.
TEST_F(DatabaseTest, WrongArgumentCountFailsWithoutRunning) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a, b, c)"));
  auto result = db().exec("INSERT INTO t(a,b,c) VALUES(?,?,?)", 1, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "sqlite bind count mismatch: expected=3 got=2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(DatabaseTest, ExecReportsIdsChangesAndLibraryErrors) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(id TEXT PRIMARY KEY, n INTEGER)"));
  auto first = db().exec("INSERT INTO t(id,n) VALUES(?,?)", "a", 1);
  ASSERT_TRUE(first);
  // A table with a TEXT primary key still has SQLite's hidden integer rowid, and that is the id
  // reported here.
  EXPECT_EQ(first->lastInsertId, 1);
  EXPECT_EQ(first->rowsAffected, 1);
  ASSERT_TRUE(db().exec("INSERT INTO t(id,n) VALUES(?,?)", "b", 1));
  // Both rows hold n=1 at this point, so the update touches two.
  auto updated = db().exec("UPDATE t SET n=n+1 WHERE n=?", 1);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->rowsAffected, 2);
  auto duplicate = db().exec("INSERT INTO t(id,n) VALUES(?,?)", "a", 1);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "sqlite code 19: UNIQUE constraint failed: t.id");
  // This one fails while the statement is compiled, the duplicate above while it runs; both reach
  // the caller in the same "sqlite code N: reason" form.
  auto broken = db().exec("SELEC 1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "sqlite code 1: near \"SELEC\": syntax error");
}

TEST_F(DatabaseTest, RowsEndOnceAndCloseTwice) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a INTEGER, b TEXT)"));
  ASSERT_TRUE(db().exec("INSERT INTO t VALUES(1,'x')"));
  auto rows = db().query("SELECT a AS first, b FROM t");
  ASSERT_TRUE(rows);
  // An alias replaces the column's own name, so "first" is expected and not "a".
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"first", "b"}));
  EXPECT_EQ(rows->next(), true);
  EXPECT_EQ(rows->next(), false);
  // A step now would start the query again and yield the row once more.
  EXPECT_EQ(rows->next(), false);
  rows->close();
  rows->close();
}

TEST_F(DatabaseTest, KeptStatementRunsRepeatedlyAndNestedUseGetsItsOwn) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a INTEGER)"));
  auto insert = db().prepare("INSERT INTO t(a) VALUES(?)");
  ASSERT_TRUE(insert);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(insert->exec(i));

  // The same text queried while its kept statement still has open rows.
  auto outer = db().query("SELECT a FROM t WHERE a>? ORDER BY a", 3);
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->next(), true);
  // If this query took over the statement outer is still reading, its new argument and restart
  // would move outer's position too.
  auto inner = db().query("SELECT a FROM t WHERE a>? ORDER BY a", 1);
  ASSERT_TRUE(inner) << inner.error().message;
  ASSERT_EQ(inner->next(), true);
  // Read only after inner has stepped. The table holds 1 to 5, so a>3 starts at 4 and a>1 starts
  // at 2; a shared statement would give both the same row.
  EXPECT_EQ(outer->int64(0), 4);
  EXPECT_EQ(inner->int64(0), 2);
}

// Arguments need live only for the call that binds them: rows read after the caller's texts
// are gone still see the values, and a kept statement run again sees only its new arguments.
// (Under AddressSanitizer a read of a freed argument fails the test.)
TEST_F(DatabaseTest, ArgumentsNeedNotOutliveTheCall) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a TEXT, b BLOB)"));
  // 64 characters exceed the inline buffer of the common std::string implementations, so the bytes
  // live on the heap and are really freed with the string.
  const auto longText = [](char fill) { return std::string(64, fill); };
  for (char fill : {'x', 'y'}) {
    ASSERT_TRUE(db().exec("INSERT INTO t VALUES(?,?)", longText(fill),
                          Blob{longText(static_cast<char>(fill + 1))}));
  }
  // The temporary argument dies at the end of this line, before the first next() evaluates the
  // comparison with it.
  auto rows = db().query("SELECT a, b FROM t WHERE a>=? ORDER BY a", longText('x'));
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  while (rows->next().value_or(false)) seen.push_back(rows->string(0) + "|" + rows->string(1));
  // Each blob is filled with the letter after its text's, so x is paired with y and y with z. A
  // stale argument from the first insert would show in the second row.
  EXPECT_EQ(seen, (std::vector<std::string>{longText('x') + "|" + longText('y'),
                                            longText('y') + "|" + longText('z')}));
}

TEST_F(DatabaseTest, ClosedThingsSayTheyAreClosed) {
  auto statement = db().prepare("SELECT 1");
  ASSERT_TRUE(statement);
  // Closing again is a success, not an error; only using the statement afterwards fails.
  EXPECT_TRUE(statement->close());
  EXPECT_TRUE(statement->close());
  auto run = statement->exec();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "sqlite statement is closed");

  EXPECT_TRUE(db().close());
  EXPECT_TRUE(db().close());
  EXPECT_FALSE(db().isOpen());
  // A closed connection is reported by the driver in its own words, without an SQLite code.
  auto prepared = db().prepare("SELECT 1");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "sqlite connection is closed");
}

TEST_F(DatabaseTest, TransactionsFinishOnce) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(a INTEGER)"));
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(tx->commit());
    // A rollback after a commit succeeds and changes nothing, whereas a second commit is an error.
    // The row is still there in the check further down.
    EXPECT_TRUE(tx->rollback());
    auto again = tx->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "transaction already completed");
  }
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES(2)"));
  }  // dropped: rolled back
  // Only the committed 1 remains; the 2 went with the transaction that was dropped without a
  // commit.
  EXPECT_EQ(scalar("SELECT group_concat(a) FROM t"), "1");

  auto readOnly = db().begin({.readOnly = true});
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().message, "read-only transactions are not supported");
  // The refused begin must not leave a transaction or a lock behind, so an ordinary statement
  // still works.
  EXPECT_TRUE(db().exec("INSERT INTO t VALUES(3)"));
}

TEST_F(DatabaseTest, FailedCommitLeavesNoOpenTransaction) {
  ASSERT_TRUE(db().exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  // SQLite does not enforce foreign keys by default, so this test also relies on open having
  // switched them on. DEFERRED moves the check from the insert to the commit.
  ASSERT_TRUE(db().exec(
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO child(p) VALUES(7)"));
    // The deferred key check fails at COMMIT, which by itself leaves the transaction open.
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "sqlite code 19: FOREIGN KEY constraint failed");
  }
  // No row and a working begin show that the failed commit was rolled back; otherwise the next
  // BEGIN would be refused as nested.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM child"), "0");
  auto next = db().begin();
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->exec("INSERT INTO parent(id) VALUES(1)"));
  EXPECT_TRUE(next->commit());
  // Visible from a second connection, so it was really committed.
  auto other = Database::open(dir_.file("test.db"));
  ASSERT_TRUE(other);
  auto rows = other->query("SELECT COUNT(*) FROM parent");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->next(), true);
  EXPECT_EQ(rows->int64(0), 1);
}

TEST_F(DatabaseTest, ThreadsTakeTurnsOnTheConnection) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(k INTEGER, n INTEGER)"));
  // Worker threads count their failures here, and the main thread checks the total once, after
  // joining them.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 25; ++i) {
        auto tx = db().begin();
        if (!tx) {
          ++failures;
          continue;
        }
        // Each transaction counts its own rows; another thread's statement between the read
        // and the write would break the count.
        auto rows = tx->query("SELECT COUNT(*) FROM t WHERE k=?", k);
        if (!rows || rows->next() != true) {
          ++failures;
          continue;
        }
        const auto count = rows->int64(0);
        rows->close();
        // The count read above becomes n, so a thread's rows are numbered 0, 1, 2 and so on in the
        // order of its transactions.
        if (!tx->exec("INSERT INTO t(k,n) VALUES(?,?)", k, count) || !tx->commit()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Four threads with 25 transactions each make 100 rows, and the last row of each thread has
  // n=24.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "100");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT k FROM t GROUP BY k HAVING MAX(n)=24)"), "4");
}

// Whether the database is open may be asked on one thread while another closes it. (Under
// ThreadSanitizer a closed flag read without synchronisation fails here: the last answer reads
// what the close wrote.)
TEST_F(DatabaseTest, IsOpenMayBeAskedWhileAnotherThreadCloses) {
  std::atomic<bool> asked = false;
  // A jthread joins when destroyed, and it is declared after asked, so the flag outlives the
  // thread that writes to it.
  std::jthread asker([&] {
    while (db().isOpen()) {
      asked = true;
      asked.notify_all();
    }
    // Set once more after the loop, so the waiting thread wakes even if the loop body never ran.
    asked = true;
    asked.notify_all();
  });
  // Blocks until the other thread has had at least one answer, so the close comes while it is
  // already asking.
  asked.wait(false);
  ASSERT_TRUE(db().close());
}

TEST(DatabaseOpen, CreatesTheFileWithTheSharedSettings) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  ASSERT_FALSE(std::filesystem::exists(path));
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto pragma = [&](const char* sql) {
    auto rows = db->query(sql);
    return rows && rows->next() == true ? rows->string(0) : "error";
  };
  // The shared settings are write-ahead logging, enforced foreign keys and synchronous level 2,
  // which SQLite calls FULL.
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");

  // Needs a file of its own, because WAL mode is recorded in the database file and would still be
  // found in new.db. Without the settings, a new file keeps SQLite's rollback journal, "delete".
  auto plain = Database::open(dir.file("plain.db"), {.applyPragmas = false});
  ASSERT_TRUE(plain);
  auto rows = plain->query("PRAGMA journal_mode");
  ASSERT_TRUE(rows && rows->next() == true);
  EXPECT_EQ(rows->string(0), "delete");
}

TEST(DatabaseLocking, WriterWaitsForAnotherConnectionsTransaction) {
  TempDir dir;
  auto first = Database::open(dir.file("shared.db"));
  auto second = Database::open(dir.file("shared.db"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->exec("CREATE TABLE t(a INTEGER)"));
  // Holds back the second connection until the first has written inside its transaction and
  // therefore owns the write lock.
  std::promise<void> begun;
  std::atomic<bool> committed = false;
  std::thread holder([&] {
    auto held = first->begin();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->exec("INSERT INTO t VALUES(1)"));
    begun.set_value();
    std::this_thread::sleep_for(50ms);
    // Set before the commit, not after: the commit releases the lock, and the waiting writer could
    // check the flag before a later assignment ran.
    committed = true;
    EXPECT_TRUE(held->commit());
  });
  begun.get_future().wait();
  // The wait is expected in begin itself. If the write lock were taken only at the first insert,
  // begin could return while committed is still false.
  auto waited = second->begin();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_TRUE(committed);
  ASSERT_TRUE(waited->exec("INSERT INTO t VALUES(2)"));
  EXPECT_TRUE(waited->commit());
  holder.join();
}

TEST(DatabaseLocking, AWriterStopsWaitingWhenItsCallerSaysSo) {
  TempDir dir;
  auto first = Database::open(dir.file("shared.db"));
  auto second = Database::open(dir.file("shared.db"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->exec("CREATE TABLE t(a INTEGER)"));
  auto held = first->begin();
  ASSERT_TRUE(held);
  int asked = 0;
  // The answers are true, true, false, so the wait ends at the third question. The lock holder is
  // on this same thread and cannot commit meanwhile.
  auto waited = second->begin({.keepWaiting = [&] { return ++asked < 3; }});
  ASSERT_FALSE(waited);
  EXPECT_EQ(asked, 3);
  EXPECT_NE(waited.error().message.find("database is locked"), std::string::npos)
      << waited.error().message;
  ASSERT_TRUE(held->commit());
  // Giving up must leave the second connection usable. The transaction begun here is a temporary
  // and is rolled back at once.
  EXPECT_TRUE(second->begin());
}

// A statement that never ends on its own: counts for ever.
constexpr std::string_view kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

TEST(DatabaseStop, AStatementEndsWhenItsCallerSaysSo) {
  TempDir dir;
  // Declared before db because the callback refers to it for as long as the connection may ask.
  int asked = 0;
  auto db = Database::open(dir.file("stop.db"), {.keepRunning = [&] { return ++asked < 100; }});
  ASSERT_TRUE(db) << db.error().message;
  // count(*) gives no row until the recursion ends, which it never does, so the stop has to happen
  // inside a running step.
  auto ended = db->exec(kEndless);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrorKind::aborted)) << ended.error().message;
  // The first 99 answers are true and the hundredth is false; an exact 100 shows that nothing
  // asked again after that.
  EXPECT_EQ(asked, 100);
}

// The statement is known to run (it asks whether to go on) when another thread interrupts it.
TEST(DatabaseStop, AnInterruptFromAnotherThreadEndsARunningStatement) {
  TempDir dir;
  std::promise<void> running;
  std::atomic<bool> started = false, told = false;
  // The started flag ignores questions asked while the database is being opened. The exchange lets
  // only the first later question fulfil the promise, since a second set_value would throw.
  auto db = Database::open(dir.file("stop.db"), {.keepRunning = [&] {
                                                   if (started && !told.exchange(true)) {
                                                     running.set_value();
                                                   }
                                                   return true;
                                                 }});
  ASSERT_TRUE(db) << db.error().message;
  Result<ExecResult> ended;
  std::thread statement([&] {
    started = true;
    ended = db->exec(kEndless);
  });
  // SQLite ignores an interrupt when no statement is running, so one sent too early would be lost
  // and the statement would never end.
  running.get_future().wait();
  db->interrupt();
  statement.join();
  // Written by the other thread, so it is read only after the join.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrorKind::aborted)) << ended.error().message;
  // The connection serves the next statement as ever.
  EXPECT_TRUE(db->exec("CREATE TABLE t(a INTEGER)"));
}

TEST(DatabaseOpen, ReportsTheLibrarysReason) {
  TempDir dir;
  // SQLite creates a missing file but not missing folders.
  auto missingFolder = Database::open(dir.file("no/such/folder/x.db"));
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().message, "sqlite code 14: unable to open database file");
  // The explicit length keeps all 8 characters; without it the string would end at "bad". A C
  // function given this path would stop there as well and open a different file, so the driver has
  // to refuse it.
  auto zeroByte = Database::open(std::string("bad\0name", 8));
  ASSERT_FALSE(zeroByte);
}

}  // namespace
}  // namespace scanlume::sqlite
