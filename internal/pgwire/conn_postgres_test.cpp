// The client against a real PostgreSQL 15 server (the "postgres" test fixture).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pgwire/pgwire.h"
#include "testing/postgres/test_postgres.h"

namespace scanlume::pgwire {
namespace {

using namespace std::string_literals;

// Looks up the server before each test and hands out connections to it. SetUp keeps the address
// and the logins in server_; dial returns the Result, so a test can examine a refusal, while
// connect is for tests that need a working session and ends them without one.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testpg::Server> found = testpg::server();
    // A fatal failure here makes GoogleTest skip the test body, so a running test can rely on
    // server_ being filled.
    ASSERT_TRUE(found) << found.error().message;
    server_ = *found;
  }

  // An empty database means the fixture's own, so a test names one only when the name itself
  // matters.
  Result<Conn> dial(const testpg::Login& login, std::string database = {}) {
    return DialPG({.Host = server_.host,
                   .Port = server_.port,
                   .Database = database.empty() ? server_.database : database,
                   .User = login.user,
                   .Password = login.password,
                   .Timeout = std::chrono::seconds(10)});
  }

  Conn connect() {
    Result<Conn> conn = dial(server_.scram);
    EXPECT_TRUE(conn) << conn.error().message;
    // ASSERT_TRUE expands to a bare return, which does not compile in a function with a result.
    // EXPECT_TRUE records the failure instead, and the exception ends the test before a missing
    // Conn is used.
    if (!conn) throw std::runtime_error(conn.error().message);
    return std::move(*conn);
  }

  testpg::Server server_;
};

TEST_F(RealServer, EachSignInMethodAcceptsTheRightPasswordAndRefusesAWrongOne) {
  const std::pair<std::string, testpg::Login> methods[] = {
      {"password", server_.password}, {"md5", server_.md5}, {"scram-sha-256", server_.scram}};
  for (const auto& [method, login] : methods) {
    Result<Conn> conn = dial(login);
    ASSERT_TRUE(conn) << method << ": " << conn.error().message;
    Result<std::optional<Row>> row = conn->QueryRow("SELECT current_user AS who");
    // The Result says whether the query succeeded, the optional inside it whether a row came back;
    // both must hold before the row is read.
    ASSERT_TRUE(row && *row) << method;
    EXPECT_EQ((*row)->at("who"), login.user);

    // One added character makes the password differ from the right one whatever that is, while the
    // user stays valid.
    Result<Conn> refused = dial({login.user, login.password + "x"});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().message,
              "password authentication failed for user \"" + login.user + "\"")
        << method;
  }
}

TEST_F(RealServer, TrustNeedsNoPassword) {
  Result<Conn> conn = dial({server_.trust.user, "anything"});
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(conn->QueryRow("SELECT 1"));
}

TEST_F(RealServer, UnknownDatabaseIsRefusedWithTheServersMessage) {
  Result<Conn> conn = dial(server_.trust, "no_such_db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "database \"no_such_db\" does not exist");
}

TEST_F(RealServer, ParameterWithQuotesFindsExactlyThatBarcode) {
  Conn conn = connect();
  // QueryRows accepts several statements in one string. A doubled quote in an SQL literal stores a
  // single one, so the third barcode is x' OR '1'='1. The table is temporary and goes away with
  // the session.
  ASSERT_TRUE(
      conn.QueryRows("CREATE TEMP TABLE goods (barcode text, \"Наименование\" text, price numeric);"
                     "INSERT INTO goods VALUES ('4600000000001', 'Чай', 12.50),"
                     " ('O''Brien', 'Кофе', 99), ('x'' OR ''1''=''1', 'Сахар', NULL)",
                     0));
  const std::string sql = "SELECT \"Наименование\", price FROM goods WHERE barcode = $1";

  Result<std::optional<Row>> quoted = conn.QueryRowParam(sql, "O'Brien");
  ASSERT_TRUE(quoted && *quoted);
  EXPECT_EQ(**quoted, (Row{{"Наименование", "Кофе"}, {"price", "99"}}));

  // Spliced into the SQL, this text would make the condition true for every row. Sent as a
  // parameter it equals just the third barcode, whose NULL price a Row shows as an empty string.
  Result<std::optional<Row>> injection = conn.QueryRowParam(sql, "x' OR '1'='1");
  ASSERT_TRUE(injection && *injection);
  EXPECT_EQ(**injection, (Row{{"Наименование", "Сахар"}, {"price", ""}}));

  // Finding no row is a success with an empty optional, not an error.
  Result<std::optional<Row>> none = conn.QueryRowParam(sql, "'; DROP TABLE goods; --");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Result<std::optional<Row>> count = conn.QueryRow("SELECT count(*) AS n FROM goods");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->at("n"), "3");
}

TEST_F(RealServer, ParameterListAndNullVersusEmpty) {
  Conn conn = connect();
  const std::vector<std::string> params = {"2", "3"};
  // The values travel as text, and the casts tell the server to add them as integers: 2 + 3 gives
  // 5. In a Row, NULL and the empty string look the same.
  Result<std::optional<Row>> sum = conn.QueryRowParams(
      "SELECT $1::int + $2::int AS sum, NULL::text AS n, ''::text AS e", params);
  ASSERT_TRUE(sum && *sum) << (sum ? "no row" : sum.error().message);
  EXPECT_EQ(**sum, (Row{{"e", ""}, {"n", ""}, {"sum", "5"}}));
}

TEST_F(RealServer, RowCapKeepsTheConnectionInStep) {
  Conn conn = connect();
  // The cap returns rows 1 to 10 of 500. If the other 490 stayed unread, the next query on this
  // connection would take them for its own answer; its limit of 0 means no cap.
  Result<std::vector<Row>> rows = conn.QueryRows("SELECT g FROM generate_series(1, 500) g", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ(rows->back().at("g"), "10");
  Result<std::vector<Row>> all = conn.QueryRows("SELECT g FROM generate_series(1, 500) g", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 500u);
  EXPECT_THAT(conn.columns(), ::testing::ElementsAre("g"));
}

TEST_F(RealServer, QueryErrorsCarryTheServersMessage) {
  Conn conn = connect();
  Result<std::vector<Row>> simple = conn.QueryRows("SELECT * FROM no_such_table", 0);
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().message, "relation \"no_such_table\" does not exist");

  Conn again = connect();
  Result<std::optional<Row>> extended = again.QueryRowParam("SELECT $1::int AS n", "twelve");
  ASSERT_FALSE(extended);
  EXPECT_EQ(extended.error().message, "invalid input syntax for type integer: \"twelve\"");
}

TEST_F(RealServer, TypedRowsFollowTheColumnTypes) {
  Conn conn = connect();
  // Numeric stays text to keep the last zero of 12.50, and NaN and the infinities are text because
  // JSON has no such numbers. The largest int8 needs an int64_t, since a double cannot hold it
  // exactly. The text '7' stays a string, the second dup replaces the first, and the unnamed
  // last-but-one column is called date after its cast.
  Result<std::vector<json::Object>> rows = conn.QueryTypedRows(
      "SELECT 9223372036854775807::int8 AS big, (-7)::int2 AS small, 12.50::numeric AS price,"
      " NULL::text AS nothing, '\\x00FF'::bytea AS raw, 'on'::bool AS yes, 'f'::bool AS no,"
      " 0.25::float8 AS quarter, 'NaN'::float8 AS nan, '-Infinity'::float4 AS low,"
      " 'Чай'::text AS name, 1 AS dup, 2 AS dup, '2024-01-02'::date, '7'::text AS \"7\"",
      0);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const json::Object expected{{"big", int64_t{9223372036854775807}},
                              {"small", -7},
                              {"price", "12.50"},
                              {"nothing", nullptr},
                              {"raw", json::Value::object({{"__type", "bytea"}, {"hex", "00ff"}})},
                              {"yes", true},
                              {"no", false},
                              {"quarter", 0.25},
                              {"nan", "NaN"},
                              {"low", "-Infinity"},
                              {"name", "Чай"},
                              {"dup", 2},
                              {"date", "2024-01-02"},
                              {"7", "7"}};
  EXPECT_EQ(json::Value(rows->front()), json::Value(expected));
}

TEST_F(RealServer, TypedRowsKeepTheLimitAndRefuseASecondStatement) {
  Conn conn = connect();
  Result<std::vector<json::Object>> rows =
      conn.QueryTypedRows("SELECT g FROM generate_series(1, 300) g", 7);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ(json::Value(rows->back()), json::Value(json::Object{{"g", 7}}));

  // The connection stays in step after dropping rows; two commands are one statement too many.
  Result<std::vector<json::Object>> two = conn.QueryTypedRows("SELECT 1; SELECT 2", 0);
  // Parse takes a single statement, so the batches that QueryRows accepts elsewhere in these tests
  // are refused here.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "cannot insert multiple commands into a prepared statement");
}

TEST_F(RealServer, StartUpParametersHoldForTheSession) {
  // Calls DialPG directly because dial has no argument for Parameters. The setting is in force
  // from the first transaction, without a SET.
  Result<Conn> conn = DialPG({.Host = server_.host,
                              .Port = server_.port,
                              .Database = server_.database,
                              .User = server_.scram.user,
                              .Password = server_.scram.password,
                              .Timeout = std::chrono::seconds(10),
                              .Parameters = {{"default_transaction_read_only", "on"}}});
  ASSERT_TRUE(conn) << conn.error().message;
  Result<std::vector<json::Object>> write =
      conn->QueryTypedRows("CREATE TABLE forbidden (n int)", 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "cannot execute CREATE TABLE in a read-only transaction");
}

// The extended protocol a step at a time: the server's notices while it analyses a statement,
// its description, parameterised and prepared queries between the Parse and the Bind that
// leave the parsed statement as it was (a prepared one parses nothing: no notice), the rows of
// the bound portal, and an error that leaves the connection in step.
TEST_F(RealServer, StepsOfTheExtendedProtocolShowTheNoticesOfEachStep) {
  Conn conn = connect();
  // SET LOCAL lasts until the transaction ends. Lowering client_min_messages to log lets the
  // server's LOG messages reach the client, and turning pretty printing off keeps the tree on one
  // line, as the prefix check below expects.
  ASSERT_TRUE(
      conn.QueryRows("BEGIN READ ONLY; SET LOCAL client_min_messages = log;"
                     " SET LOCAL debug_pretty_print = off",
                     0));
  // Prepared before debug_print_parse is turned on, so analysing this statement adds no notice of
  // its own.
  ASSERT_TRUE(conn.Prepare("aside", "SELECT 2 AS two"));
  ASSERT_TRUE(conn.QueryRows("SET LOCAL debug_print_parse = on", 0));
  Result<ParsedStatement> parsed =
      conn.ParseUnnamed("SELECT g AS \"x\"\"\" FROM generate_series(1, 3) g", kMaxBodyLength);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->notices.size(), 1u);
  const std::string& notice = parsed->notices.front();
  EXPECT_EQ(noticeField(notice, 'V'), "LOG");
  EXPECT_EQ(noticeField(notice, 'M'), "parse tree:");
  EXPECT_THAT(std::string(noticeField(notice, 'D').value_or("")),
              ::testing::StartsWith("{QUERY :commandType 1 "));
  EXPECT_TRUE(parsed->parameterTypes.empty());
  EXPECT_EQ(parsed->columnNames, std::vector<std::string>{"x\""});
  EXPECT_EQ(parsed->columnTypes, std::vector<uint32_t>{23});

  // If either of these two queries replaced the statement parsed above, the rows fetched below
  // would have a column two instead of x".
  const std::string one[] = {"1"};
  Result<std::optional<Row>> aside = conn.QueryRowParams("SELECT $1::int + 1 AS two", one);
  ASSERT_TRUE(aside && *aside) << (aside ? "no row" : aside.error().message);
  EXPECT_EQ((*aside)->at("two"), "2");
  Result<std::optional<Row>> prepared = conn.QueryPreparedRow("aside");
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "no row" : prepared.error().message);
  EXPECT_EQ((*prepared)->at("two"), "2");

  Result<std::vector<std::string>> bound = conn.BindUnnamed(kMaxBodyLength);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_TRUE(bound->empty());
  Result<std::vector<json::Object>> rows = conn.ExecuteTypedRows(2);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json::Value(rows->back()), json::Value(json::Object{{"x\"", 2}}));

  Result<ParsedStatement> wrong = conn.ParseUnnamed("SELECT nope", kMaxBodyLength);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "column \"nope\" does not exist");
  // The error has aborted the transaction, so ROLLBACK must come first. It also undoes the SET
  // LOCAL values, which the new transaction therefore sets again.
  EXPECT_TRUE(conn.QueryRows("ROLLBACK; BEGIN; SET LOCAL client_min_messages = log;"
                             " SET LOCAL debug_print_parse = on", 0));
  // Even for SELECT 1 the parse tree notice is far longer than 100 bytes, so the limit is passed
  // and the call fails with tooLarge.
  Result<ParsedStatement> tooLong = conn.ParseUnnamed("SELECT 1", 100);
  EXPECT_TRUE(!tooLong && tooLong.error().is(ErrorKind::tooLarge));
}

}  // namespace
}  // namespace scanlume::pgwire
