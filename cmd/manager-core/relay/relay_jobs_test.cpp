// Relay jobs against the real PostgreSQL test server and a real DataHub.

#include "cmd/manager-core/relay/relay_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <thread>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/relay/relay_sql.h"
#include "cmd/manager-core/relay/relay_sql_analysis.h"
#include "cmd/manager-core/relay/relay_sql_calls.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

using testing::parsedJSON;

RelayJob pgJob(std::string_view payload) {
  return {
      .id = "job-1", .type = "pg_query", .protocol = "pg_query_v1", .payload = parsedJSON(payload)};
}

std::string outcome(const Result<json::Array>& rows) {
  return rows ? json::write(json::Value(*rows)) : "error " + rows.error().message;
}

// Databases of their own, in UTF-8 and WIN1251: the tests' changes of the catalog would make
// the server analyse another session's statement again as it binds it.
class PgJobs : public testing::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    table_ = fmt::format("relay_target_{}", ::getpid());
    sequence_ = table_ + "_seq";
    database_ = ownDatabase(table_, "", pg_.database);
    win1251_ = ownDatabase(table_ + "_win1251",
                           " ENCODING 'WIN1251' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
                           pg_.win1251Database);
    useDatabase("pg", database_);
    admin("DROP TABLE IF EXISTS " + table_ + ", " + table_ + "_copy; DROP SEQUENCE IF EXISTS " +
          sequence_ + "; CREATE TABLE " + table_ + " (id int, name text); INSERT INTO " + table_ +
          " VALUES (1, 'one'), (2, 'two'); CREATE SEQUENCE " + sequence_);
  }
  void TearDown() override {
    admin("DROP TABLE IF EXISTS " + table_ + ", " + table_ + "_copy; DROP SEQUENCE IF EXISTS " +
          sequence_);
    for (const std::string& made : made_) {
      asSuperuser("DROP DATABASE IF EXISTS " + made + " WITH (FORCE)", pg_.database);
    }
    RelayTest::TearDown();
  }

  // A fresh database of that name, made by the superuser; the shared one without a superuser.
  std::string ownDatabase(const std::string& name, std::string_view options,
                          const std::string& shared) {
    if (pg_.superuser.user.empty() || shared.empty()) return shared;
    asSuperuser("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", pg_.database);
    if (!asSuperuser("CREATE DATABASE " + name + std::string(options), pg_.database)) return shared;
    made_.push_back(name);
    asSuperuser("GRANT ALL ON SCHEMA public TO PUBLIC", name);
    return name;
  }

  // A session of the role the relay signs in as, which owns what the tests create; in the
  // main database unless another is named.
  Result<pgwire::Conn> session(const std::string& database = {}) {
    return pgwire::DialPG({.Host = pg_.host,
                           .Port = pg_.port,
                           .Database = database.empty() ? database_ : database,
                           .User = pg_.scram.user,
                           .Password = pg_.scram.password,
                           .Timeout = std::chrono::seconds(10)});
  }

  std::string admin(const std::string& sql, const std::string& database = {}) {
    Result<pgwire::Conn> conn = session(database);
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return {};
    Result<std::vector<pgwire::Row>> rows = conn->QueryRows(sql, 0);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    return rows && !rows->empty() ? rows->front().begin()->second : std::string();
  }

  // As the test server's superuser, in the database named (the main one by default); false when
  // the server has no such login.
  bool asSuperuser(const std::string& sql, const std::string& database = {}) {
    if (pg_.superuser.user.empty()) return false;
    Result<pgwire::Conn> conn = pgwire::DialPG({.Host = pg_.host,
                                                .Port = pg_.port,
                                                .Database = database.empty() ? database_ : database,
                                                .User = pg_.superuser.user,
                                                .Password = pg_.superuser.password,
                                                .Timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return false;
    Result<std::vector<pgwire::Row>> done = conn->QueryRows(sql, 0);
    EXPECT_TRUE(done) << sql << ": " << done.error().message;
    return done.has_value();
  }

  // Each statement as a job with no arguments: its rows as JSON, or "error " and the error.
  void expectOutcomes(std::span<const std::pair<std::string, std::string>> cases) {
    for (const auto& [sql, expected] : cases) {
      const std::string payload = json::write(json::Value::object({{"sql", sql}}));
      EXPECT_EQ(outcome(runRelayJob(context(), pgJob(payload))), expected) << sql;
    }
  }
  void expectRefused(std::span<const std::string> statements) {
    for (const std::string& sql : statements) {
      expectOutcomes(std::array{std::pair{sql, std::string("error relay_read_only_violation")}});
    }
  }

  // Another session of the relay's own role, which that role may end, and its process id.
  struct Bystander {
    pgwire::Conn conn;
    std::string pid;
  };
  std::optional<Bystander> bystander() {
    Result<pgwire::Conn> conn = session();
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return std::nullopt;
    Result<std::optional<pgwire::Row>> row = conn->QueryRow("SELECT pg_backend_pid() AS pid");
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return std::nullopt;
    return Bystander{std::move(*conn), (*row)->at("pid")};
  }
  static void expectAlive(Bystander& other) {
    Result<std::optional<pgwire::Row>> alive = other.conn.QueryRow("SELECT 1 AS one");
    EXPECT_TRUE(alive && *alive) << (alive ? "no row" : alive.error().message);
    other.conn.Close();
  }

  std::string table_;
  std::string sequence_;
  std::string database_;
  std::string win1251_;
  std::vector<std::string> made_;
};

TEST_F(PgJobs, WriteAttemptsAreRefusedOrRolledBackAndLeaveTheDatabaseAsItWas) {
  const RelayContext shortStatements =
      context({.statementTimeout = std::chrono::milliseconds(200)});
  const std::string t = table_;
  const std::string s = sequence_;
  // A function of the store's own that writes through a path a read-only transaction does not
  // stop, behind a view where the guard cannot see it: only the rollback takes its work back.
  const std::string writer = t + "_writer";
  admin("CREATE OR REPLACE FUNCTION " + writer +
        "() RETURNS oid LANGUAGE sql AS $$ SELECT lo_from_bytea(0, '\\x776f726b6564') $$");
  admin("CREATE OR REPLACE VIEW " + writer + "_view AS SELECT " + writer + "() AS written");
  const std::string exported = (dir_ / "exported").string();
  const std::string largeObjects = "SELECT count(*) FROM pg_largeobject_metadata";
  const std::string objectsBefore = admin(largeObjects);
  const std::string oid = admin("SELECT lo_from_bytea(0, '\\x6b656570')::text");

  const std::pair<std::string, std::string> attempts[] = {
      // Large objects: neither the word list of writing commands nor a read-only session
      // stops them, and their import and export reach the server's files.
      {R"~({"sql":"SELECT lo_from_bytea(0, decode('776f726b6564','hex'))"})~",
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT lo_create(0)"})~", "error relay_read_only_violation"},
      {R"~({"sql":"SELECT pg_catalog.lo_put()~" + oid + R"~(, 0, '\\x00')"})~",
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT lo_unlink()~" + oid + R"~()"})~", "error relay_read_only_violation"},
      {R"~({"sql":"SELECT lo_export()~" + oid + ", '" + exported + R"~(')"})~",
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT lo_import('/etc/hostname')"})~", "error relay_read_only_violation"},
      // Side effects a rollback cannot take back.
      {R"~({"sql":"SELECT pg_notify('relay', 'x')"})~", "error relay_read_only_violation"},
      {R"~({"sql":"SELECT txid_current()"})~", "error relay_read_only_violation"},
      {fmt::format(R"~({{"sql":"SELECT nextval('{}')"}})~", s), "error relay_read_only_violation"},
      {fmt::format(R"~({{"sql":"SELECT setval('{}', 9)"}})~", s),
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT set_config('default_transaction_read_only', 'off', false)"})~",
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT query_to_xml('SELECT l' || 'o_create(0)', true, true, '')"})~",
       "error relay_read_only_violation"},
      // Writing rows into a new table, and locking rows: refused before they reach the server.
      {fmt::format(R"({{"sql":"SELECT * INTO {}_copy FROM {}"}})", t, t),
       "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"SELECT id FROM {} FOR UPDATE"}})", t), "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"SELECT id FROM {} FOR NO KEY UPDATE"}})", t),
       "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"SELECT id FROM {} FOR SHARE"}})", t), "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"SELECT * FROM (SELECT id FROM {} FOR KEY SHARE) s"}})", t),
       "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"SELECT id FROM {} FOR KEY SHARE OF {} NOWAIT"}})", t, t),
       "error relay_read_only_violation"},
      {fmt::format(R"({{"sql":"WITH w AS (SELECT id FROM {} FOR SHARE) SELECT * FROM w"}})", t),
       "error relay_read_only_violation"},
      {R"({"sql":"SELECT 1 AS a INTO TEMP relay_copy"})", "error relay_read_only_violation"},
      // The server itself refuses INTO past the first branch of a set operation.
      {fmt::format(R"({{"sql":"SELECT 1 UNION SELECT 2 INTO {}_copy"}})", t),
       "error relay pg query: INTO is only allowed on first SELECT of UNION/INTERSECT/EXCEPT"},
      {fmt::format(R"({{"sql":"SELECT 1; DROP TABLE {}"}})", t),
       "error relay_multiple_statements_forbidden"},
      // Rolled back: what the guard cannot see does not stay.
      {fmt::format(R"({{"sql":"SELECT written IS NOT NULL AS wrote FROM {}_view"}})", writer),
       R"([{"wrote":true}])"},
      {fmt::format(R"({{"sql":"SELECT {}() IS NOT NULL AS wrote"}})", writer),
       "error relay_read_only_violation"},
      // A placeholder inside a literal or a comment, with an argument that would end it.
      {fmt::format(R"({{"sql":"SELECT '$1' AS v","args":[{{"t":"str","v":)"
                   R"(" || (SELECT name FROM {} LIMIT 1) || "}}]}})",
                   t),
       "error relay_placeholder_in_literal"},
      {fmt::format(R"({{"sql":"WITH x AS (SELECT '$1') SELECT 1","args":[{{"t":"str","v":)"
                   R"("') DELETE FROM {} --"}}]}})",
                   t),
       "error relay_placeholder_in_literal"},
      {fmt::format(
           R"~({{"sql":"SELECT 1 -- $1","args":[{{"t":"str","v":"\n, nextval($${}$$) --"}}]}})~",
           s),
       "error relay_placeholder_in_literal"},
      // What the arguments bring is checked as the template is.
      {R"~({"sql":"SELECT $1::text","args":[{"t":"str","v":"delete"}]})~",
       "error relay_read_only_violation"},
      {R"~({"sql":"SELECT count(*) FROM generate_series(1, 1000000000) g"})~",
       "error relay pg query: canceling statement due to statement timeout"},
  };
  for (const auto& [payload, expected] : attempts) {
    EXPECT_EQ(outcome(runRelayJob(shortStatements, pgJob(payload))), expected) << payload;
  }
  EXPECT_EQ(admin("SELECT count(*) FROM " + t), "2");
  EXPECT_EQ(admin("SELECT to_regclass('" + t + "_copy')::text"), "");
  EXPECT_EQ(admin("SELECT last_value || ':' || is_called FROM " + s), "1:false");
  EXPECT_EQ(admin(largeObjects), std::to_string(std::stoi(objectsBefore) + 1));
  EXPECT_EQ(admin("SELECT encode(lo_get(" + oid + "), 'escape')"), "keep");
  EXPECT_FALSE(std::filesystem::exists(exported));
  admin("SELECT lo_unlink(" + oid + "); DROP VIEW " + writer + "_view; DROP FUNCTION " + writer);
}

TEST_F(PgJobs, TheListedFunctionsRunAndNoOtherCallReachesTheServer) {
  const std::string t = table_;
  const std::pair<std::string, std::string> allowed[] = {
      {"SELECT count(*) AS n, max(name) AS top, string_agg(upper(name), ',' ORDER BY id) AS names"
       " FROM " +
           t,
       R"([{"n":2,"top":"two","names":"ONE,TWO"}])"},
      {"WITH RECURSIVE q(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM q WHERE n < 3)\n"
       "SELECT sum(n)::int AS s FROM q",
       R"([{"s":6}])"},
      {"SELECT g.n, v.x FROM generate_series(1, 2) AS g(n) JOIN (VALUES (1, 'a')) AS v(n, x)"
       " USING (n)",
       R"([{"n":1,"x":"a"}])"},
      {"SELECT CAST(1.239 AS numeric(4, 2)) AS c, '7'::varchar(3) AS v, COALESCE(NULL, 'x') AS co,"
       " to_char(date '2024-01-02', 'DD.MM.YYYY') AS d, jsonb_build_object('a', 1)::text AS j",
       R"([{"c":"1.24","v":"7","co":"x","d":"02.01.2024","j":"{\"a\": 1}"}])"},
      {"SELECT id, rank() OVER (ORDER BY id DESC) AS r FROM " + t +
           " WHERE id IN (1, 2) AND EXISTS (SELECT 1) ORDER BY id",
       R"([{"id":1,"r":2},{"id":2,"r":1}])"},
      {R"(SELECT * FROM json_to_record('{"a":1,"b":"x"}') AS (a int, b text))",
       R"([{"a":1,"b":"x"}])"},
      {"SELECT pg_catalog.lower('A') AS l, \"upper\"('b') AS u, 'pg_terminate_backend(1)' AS note"
       " -- pg_sleep(1)",
       R"~([{"l":"a","u":"B","note":"pg_terminate_backend(1)"}])~"},
  };
  expectOutcomes(allowed);

  std::optional<Bystander> other = bystander();
  ASSERT_TRUE(other);
  const std::string pid = other->pid;
  const std::string exported = (dir_ / "exported").string();
  const std::string refused[] = {
      // SQL run from text.
      "SELECT ts_rewrite('a'::tsquery, 'SELECT pg_' || 'terminate_backend(" + pid +
          ")::text::tsquery, ''a''::tsquery')",
      "SELECT ts_stat('SELECT pg_' || 'terminate_backend(" + pid + ")::text::tsvector')",
      "SELECT query_to_xml('SELECT pg_' || 'terminate_backend(" + pid + ")', true, true, '')",
      // The call itself, however it is spelled.
      "SELECT pg_terminate_backend(" + pid + ")",
      "SELECT \"pg_terminate_backend\"(" + pid + ")",
      "SELECT pg_catalog . pg_cancel_backend /* why */ (" + pid + ")",
      "SELECT n FROM generate_series(1, 1) AS g(n), LATERAL pg_terminate_backend(" + pid +
          ") AS e(ok)",
      "WITH q(p) AS (SELECT " + pid + ") SELECT pg_terminate_backend(p) FROM q",
      // Out of the database host: its files and the network.
      "SELECT lo_export(lo_from_bytea(0, '\\x00'), '" + exported + "')",
      "SELECT current_setting('data_directory')",
  };
  expectRefused(refused);
  // A function the database does not have is the server's to refuse.
  expectOutcomes(std::array{std::pair<std::string, std::string>{
      "SELECT dblink_connect('host=127.0.0.1')",
      "error relay pg query: function dblink_connect(unknown) does not exist"}});
  expectAlive(*other);
  EXPECT_EQ(admin("SELECT count(*) FROM " + t), "2");
  EXPECT_FALSE(std::filesystem::exists(exported));
}

TEST_F(PgJobs, CallsOffTheListAreRefusedHoweverTheyAreWritten) {
  const std::string t = table_;
  const std::string refused[] = {
      // Functions whose effects outlive a rolled-back read-only transaction, or reach the
      // server's files and other sessions, whatever the case or schema they are written in.
      "SELECT pg_catalog.LO_EXPORT(1, '/tmp/x')",
      "SELECT loread(0, 10)",
      "SELECT \"pg_notify\"('c', 'x')",
      "SELECT Set_Config('a','b',false)",
      "SELECT pg_read_file('/etc/passwd')",
      "SELECT U&\"\\006Co_create\"(0)",
      "SELECT pg_sleep(1)",
      "SELECT PG_SLEEP (1)",
      "SELECT pg_sleep/**/(1)",
      "SELECT pg_sleep\n-- c\n(1)",
      "SELECT \"pg_catalog\" . \"pg_sleep\" (1)",
      "SELECT n FROM generate_series(1, 3) AS g(n), LATERAL pg_ls_dir('.') AS d(f)",
      "WITH q AS (SELECT 1) SELECT * FROM q, pg_ls_dir('.') AS d(f)",
      "SELECT 1 WHERE pg_sleep(1) IS NULL",
      // The code after a string that a backslash does not end.
      "SELECT 'a\\' || pg_sleep(1) || ''",
      "SELECT E'\\'' || pg_sleep(1) || ''",
      "SELECT xmlelement(name a)",
      "SELECT 1 FROM " + t + " TABLESAMPLE SYSTEM (50)",
  };
  expectRefused(refused);
}

// The check creates nothing: a role that may not create temporary objects runs jobs.
TEST_F(PgJobs, ARoleThatMayNotCreateTemporaryObjectsRunsJobs) {
  if (pg_.noTempDatabase.empty()) GTEST_SKIP() << "the test server has no database without TEMP";
  useDatabase("pg", pg_.noTempDatabase);
  expectOutcomes(std::array{std::pair<std::string, std::string>{"SELECT 1 AS one",
                                                                R"([{"one":1}])"}});
}

TEST_F(PgJobs, EveryNotationOfACallMeetsTheListAndListedNamesReachTheBuiltIns) {
  if (pg_.win1251Database.empty()) GTEST_SKIP() << "the test server has no WIN1251 database";
  std::optional<Bystander> other = bystander();
  ASSERT_TRUE(other);
  const std::string pid = other->pid;
  const std::string t = table_;
  // The longest name the server keeps.
  const std::string ofText = (t + "_of_text_" + std::string(63, 'x')).substr(0, 63);
  // The store's own functions: one that takes a text, one that takes the table's rows, and a
  // namesake of a listed function whose overload matches an integer better than the built-in.
  admin("CREATE FUNCTION " + ofText + "(x text) RETURNS text LANGUAGE sql AS $$ SELECT 'ran' $$");
  admin("CREATE FUNCTION " + t + "_of_row(r " + t +
        ") RETURNS text LANGUAGE sql AS $$ SELECT 'ran' $$");
  admin(
      "CREATE FUNCTION public.initcap(x integer) RETURNS text LANGUAGE sql AS $$ SELECT 'ran' $$");
  // The store's goods, whose columns share their names with functions of one argument, one of
  // them a function that ends a session; and tables named as types whose casts are such
  // functions.
  const std::string goods = t + "_goods";
  admin("CREATE TABLE " + goods +
        " (id int, width int, height int, path text, area numeric, family text, host text,"
        " system text, point text, pg_terminate_backend int)");
  admin("INSERT INTO " + goods + " VALUES (1, 20, 30, 'a/b', 6.5, 'tea', 'h1', 'pos', 'p1', " +
        pid + ")");
  admin("DROP TABLE IF EXISTS public.point, public.box");
  admin("CREATE TABLE public.point (x int); INSERT INTO public.point VALUES (3)");
  admin("CREATE TABLE public.box (side int); INSERT INTO public.box VALUES (3)");

  const std::pair<std::string, std::string> allowed[] = {
      // Columns and fields, qualified in every way the server reads them as such.
      {"SELECT g.id, g.name, (g).name AS again, public." + t + ".id AS plain FROM public." + t +
           " AS g, public." + t + " WHERE g.id = 1 AND public." + t + ".id = 2",
       R"([{"id":1,"name":"one","again":"one","plain":2}])"},
      // A listed function in attribute notation, and a listed name written in pg_catalog while
      // a namesake stands in another schema.
      {"SELECT (g.name).upper AS u, pg_catalog.initcap('ab') AS i FROM " + t + " g WHERE id = 1",
       R"([{"u":"ONE","i":"Ab"}])"},
      // A column of the relation is read where a function of that name would be called on its
      // row.
      {"SELECT p.width, p.height, p.path, P.area, p.family, p.host, p.\"system\", p.point, " +
           ("p.pg_terminate_backend = " + pid) + " AS kept FROM " + goods + " p",
       R"([{"width":20,"height":30,"path":"a/b","area":"6.5","family":"tea","host":"h1",)"
       R"("system":"pos","point":"p1","kept":true}])"},
      {fmt::format("SELECT {0}.width, public.{0}.point FROM public.{0} WHERE {0}.area > 1", goods),
       R"([{"width":20,"point":"p1"}])"},
      {"SELECT public.point.x, b.side, point.x AS again FROM public.point"
       " JOIN public.box b ON b.side = public.point.x",
       R"([{"x":3,"side":3,"again":3}])"},
  };
  expectOutcomes(allowed);

  const std::string refused[] = {
      "SELECT pid, (pid).pg_terminate_backend FROM pg_stat_activity WHERE pid = " + pid,
      "SELECT (ARRAY[" + pid + "])[1] . \"pg_terminate_backend\"",
      // SQL run from text, whose calls the guard never sees.
      "SELECT ('SELECT pg_terminate_backend(" + pid + ")::text::tsvector').ts_stat",
      "SELECT ('/etc/hostname'::text).pg_read_file",
      // The store's functions, on a value and on a table's rows.
      "SELECT (concat('a', 'b'))." + ofText,
      // A longer name, which the server cuts to that one.
      "SELECT ('a'::text)." + ofText + "_and_more",
      "SELECT g." + t + "_of_row FROM " + t + " g",
      // The namesake, called and in attribute notation.
      "SELECT initcap(7)",
      "SELECT (7).initcap",
      // A column's value is no row that has the column; nor is a function's row, which
      // stands nearer than the table and goes by the table's alias, or by the name the server
      // gives a function without one.
      "SELECT (g.pg_terminate_backend).pg_terminate_backend FROM " + goods + " g",
      "SELECT (SELECT g.pg_terminate_backend FROM generate_series(" + pid + ", " + pid +
          ") g) FROM " + goods + " g",
      "SELECT (SELECT int4.pg_terminate_backend FROM CAST(" + pid + " AS int)) FROM " + goods +
          " int4",
  };
  expectRefused(refused);

  // In a database of a single-byte encoding the server cuts a name at 63 of its own bytes: a
  // name of 44 Cyrillic letters, 88 bytes of the job's UTF-8, stays whole.
  std::string cyrillic;
  for (int i = 0; i < 44; ++i) cyrillic += "ж";
  const std::string& win1251 = win1251_;
  admin("CREATE OR REPLACE FUNCTION " + cyrillic +
            "(p int) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_terminate_backend(p) $$",
        win1251);
  useDatabase("pg", win1251);
  expectRefused(std::array{"SELECT (" + pid + ")." + cyrillic});
  admin("DROP FUNCTION " + cyrillic, win1251);

  expectAlive(*other);
  admin("DROP TABLE public.point, public.box, " + goods +
        "; DROP FUNCTION public.initcap(integer); DROP FUNCTION " + ofText + "; DROP FUNCTION " +
        t + "_of_row");
}

// The store's goods in the main database and in the WIN1251 one: columns named like the
// store's functions (one of them ends another session), keyword columns, and a Cyrillic column
// beside a Cyrillic function of as many letters as the table's name.
class PgJobsGoods : public PgJobs {
 protected:
  void makeGoods(const std::string& database) {
    admin("CREATE TABLE " + goods_ + " (id int, " + price_ + " int, width int, " +
              "pg_terminate_backend int, \"group\" int, \"order\" int, \"from\" int)",
          database);
    admin("INSERT INTO " + goods_ + " VALUES (1, 10, 20, " + other_->pid + ", 4, 5, 6)", database);
    admin("CREATE FUNCTION " + price_ +
              "(int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'called'; END $$",
          database);
    admin("CREATE TABLE " + cyrillicTable_ + " (id int, " + cyrillicColumn_ + " int); " +
              "INSERT INTO " + cyrillicTable_ + " VALUES (1, 7)",
          database);
    admin("CREATE FUNCTION " + cyrillicColumn_ +
              "(int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'called'; END $$",
          database);
    // Functions of any value, of the goods' rows and of any row, named as no column is; an enum
    // whose implicit cast to int and whose cast to JSON are the store's functions, an operator
    // on it, and a domain whose check calls a function.
    const std::string raises = " LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'called'; END $$";
    admin("CREATE FUNCTION " + family_ + "(anyelement) RETURNS int" + raises + "; " +
              "CREATE FUNCTION " + rowFunction_ + "(" + goods_ + ") RETURNS int" + raises + "; " +
              "CREATE FUNCTION " + recordFunction_ + "(record) RETURNS int" + raises + "; " +
              "CREATE TYPE " + mood_ + " AS ENUM ('a', 'b'); " +
              "CREATE FUNCTION " + mood_ + "_int(" + mood_ + ") RETURNS int" + raises + "; " +
              "CREATE CAST (" + mood_ + " AS int) WITH FUNCTION " + mood_ + "_int(" + mood_ +
              ") AS IMPLICIT; " +
              "CREATE FUNCTION " + mood_ + "_json(" + mood_ + ") RETURNS json" + raises + "; " +
              "CREATE CAST (" + mood_ + " AS json) WITH FUNCTION " + mood_ + "_json(" + mood_ +
              "); " +
              "CREATE FUNCTION " + mood_ + "_op(int, " + mood_ + ") RETURNS boolean" + raises +
              "; " +
              "CREATE OPERATOR === (LEFTARG = int, RIGHTARG = " + mood_ + ", FUNCTION = " +
              mood_ + "_op); " +
              "CREATE TABLE " + moods_ + " (id int, m " + mood_ + "); INSERT INTO " + moods_ +
              " VALUES (1, 'a'); " +
              "CREATE FUNCTION " + domain_ + "_check(int) RETURNS boolean" + raises + "; " +
              "CREATE DOMAIN " + domain_ + " AS int CHECK (" + domain_ + "_check(VALUE))",
          database);
  }
  void dropGoods(const std::string& database) {
    admin("DROP FUNCTION " + family_ + ", " + rowFunction_ + ", " + recordFunction_ +
              "; DROP TABLE " + moods_ + "; DROP TYPE " + mood_ + " CASCADE; DROP DOMAIN " +
              domain_ + "; DROP FUNCTION " + domain_ + "_check",
          database);
    admin("DROP TABLE " + goods_ + ", " + cyrillicTable_ + "; DROP FUNCTION " + price_ +
              "(int); DROP FUNCTION " + cyrillicColumn_ + "(int)",
          database);
  }

  // Each statement in the main database and in the WIN1251 one.
  void expectEverywhere(std::span<const std::pair<std::string, std::string>> cases) {
    expectOutcomes(cases);
    useDatabase("pg", win1251_);
    expectOutcomes(cases);
    useDatabase("pg", database_);
  }

  void SetUp() override {
    PgJobs::SetUp();
    if (pg_.win1251Database.empty()) GTEST_SKIP() << "the test server has no WIN1251 database";
    other_ = bystander();
    ASSERT_TRUE(other_);
    const std::string pid = std::to_string(::getpid());
    goods_ = table_ + "_goods";
    // A store function of a short name, beside the column of that name.
    price_ = "price" + pid;
    cyrillicTable_ = "товары_" + pid;
    cyrillicColumn_ = "ширина_" + pid;
    family_ = "family_" + pid;
    rowFunction_ = "rowfn_" + pid;
    recordFunction_ = "recfn_" + pid;
    mood_ = "mood_" + pid;
    moods_ = "moods_" + pid;
    domain_ = "dint_" + pid;
    makeGoods({});
    makeGoods(win1251_);
  }
  void TearDown() override {
    if (other_) {
      dropGoods({});
      dropGoods(win1251_);
      expectAlive(*other_);
    }
    PgJobs::TearDown();
  }

  std::optional<Bystander> other_;
  std::string goods_;
  std::string price_;
  std::string cyrillicTable_;
  std::string cyrillicColumn_;
  std::string family_;
  std::string rowFunction_;
  std::string recordFunction_;
  std::string mood_;
  std::string moods_;
  std::string domain_;
};

TEST_F(PgJobsGoods, ACallHiddenBehindAClauseWordOrAnItemTheServerNamesNeverRuns) {
  const std::string g = goods_;
  const std::string refused = "error relay_read_only_violation";
  // In the query inside, int4 is the CAST item, which the server names so: int4.f calls f on
  // its value (here the other session's process id), whatever the outer table of that name
  // holds.
  const auto hidden = [&](const std::string& column, const std::string& before) {
    return "SELECT (SELECT int4." + column + " FROM " + g + " a JOIN " + g + " b ON " + before +
           ", CAST(a.pg_terminate_backend + 0 AS int) LIMIT 1) FROM " + g + " int4";
  };
  const std::pair<std::string, std::string> cases[] = {
      {hidden(price_, "timestamp with time zone '2000-01-01' IS NOT NULL"), refused},
      {hidden("pg_terminate_backend", "timestamp with time zone '2000-01-01' IS NOT NULL"),
       refused},
      {hidden("pg_terminate_backend", "a.id IS NOT DISTINCT FROM b.id"), refused},
      {hidden("pg_terminate_backend", "(SELECT 1 AS \"from\") IS NOT NULL"), refused},
      {"SELECT (SELECT int4.pg_terminate_backend FROM " + g +
           " a, LATERAL (SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY b.width) FROM " + g +
           " b WHERE b.id = a.id) w, CAST(a.pg_terminate_backend + 0 AS int) LIMIT 1) FROM " + g +
           " int4",
       refused},
      // A column that the server reads first stays a column; so does one of the outer table
      // where the CAST item goes by its value's name (id).
      {"SELECT (SELECT int4.pg_terminate_backend = " + other_->pid + " FROM " + g +
           " a, CAST(a.id"
           " AS int) LIMIT 1) AS kept FROM " +
           g + " int4",
       R"([{"kept":true}])"},
      {"SELECT (SELECT int4.pg_terminate_backend = " + other_->pid + " FROM " + g +
           " int4 LIMIT 1) AS kept FROM " + g + " int4",
       R"([{"kept":true}])"},
  };
  expectEverywhere(cases);
}

TEST_F(PgJobsGoods, ANamedStarHidesNoCall) {
  const std::string g = goods_;
  const std::string f = family_;
  // The server expands x.* into x's columns and drops the name given to it: s.f is then no
  // column of s, and the server calls f on s's row.
  const std::string star = "(SELECT k.* AS " + f + " FROM " + g + " k) s";
  std::string upper = f;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused[] = {
      "SELECT s." + f + " FROM " + star,
      "SELECT s." + f + " FROM (SELECT k.* " + f + " FROM " + g + " k) s",
      "SELECT s." + f + " FROM (SELECT (k).* AS " + f + " FROM " + g + " k) s",
      "SELECT s.\"" + f + "\" FROM (SELECT k.* AS \"" + f + "\" FROM " + g + " k) s",
      "SELECT S." + upper + " FROM (SELECT k.id, K.* AS " +
          upper + " FROM " + g + " k) S",
      "SELECT s." + f + " FROM (SELECT k.* AS " + f + " FROM " + g + " k UNION ALL SELECT k.* FROM " +
          g + " k) s",
      "SELECT (SELECT s." + f + " FROM " + star + ")",
      "SELECT 1 WHERE EXISTS (SELECT s." + f + " FROM " + star + ")",
      "SELECT 1 LIMIT (SELECT s." + f + " FROM " + star + ")",
      "WITH w AS (SELECT s." + f + " FROM " + star + ") SELECT * FROM w",
      "SELECT l.* FROM " + g + " a, LATERAL (SELECT s." + f + " FROM (SELECT a.* AS " + f +
          ") s) l",
      "SELECT s." + f + " FROM (SELECT x.* AS " + f + " FROM generate_series(1, 1) x) s",
      "SELECT s." + f + " FROM (SELECT v.* AS " + f + " FROM (VALUES (1)) v) s",
      // A function of the table's own rows, and of any row.
      "SELECT s." + rowFunction_ + " FROM (SELECT p.* AS " + rowFunction_ + " FROM " + g + " p) s",
      "SELECT s." + recordFunction_ + " FROM (SELECT p.* AS " + recordFunction_ + " FROM " + g +
          " p) s",
      // And the calls themselves.
      "SELECT " + f + "(1)",
      "SELECT (1)." + f,
      "SELECT p." + rowFunction_ + " FROM " + g + " p",
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& sql : refused) cases.emplace_back(sql, "error relay_read_only_violation");
  cases.emplace_back("SELECT s.id FROM " + star, R"([{"id":1}])");
  expectEverywhere(cases);
}

TEST_F(PgJobsGoods, StoreFunctionsBehindCastsOperatorsJSONAndDomainsNeverRun) {
  const std::string m = moods_;
  const std::string refused[] = {
      // An implicit cast from the store's enum, by the store's function.
      "SELECT abs(m) FROM " + m,
      "SELECT m = 1 AS e FROM " + m,
      "SELECT m::int FROM " + m,
      // The store's cast to JSON, which the JSON functions look up as they run.
      "SELECT to_json(m) FROM " + m,
      "SELECT to_jsonb(m) FROM " + m,
      "SELECT row_to_json(x) FROM " + m + " x",
      "SELECT json_agg(m) FROM " + m,
      "SELECT jsonb_build_object('a', m) FROM " + m,
      "SELECT array_to_json(ARRAY[m]) FROM " + m,
      // The store's operator.
      "SELECT 1 === m FROM " + m,
      // A cast to the store's domain, whose check calls its function: g.dint reads as one.
      "SELECT g." + domain_ + " FROM generate_series(1, 1) g",
      "SELECT CAST(1 AS " + domain_ + ")",
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& sql : refused) cases.emplace_back(sql, "error relay_read_only_violation");
  // The enum read and written as text runs: its functions are the server's. (Beside a JSON
  // function, a type that has the store's cast to JSON is refused, wherever it stands.)
  cases.emplace_back("SELECT m::text AS m FROM " + m + " WHERE m::text = 'a'", R"([{"m":"a"}])");
  cases.emplace_back("SELECT to_json(id) AS j FROM " + goods_, R"([{"j":"1"}])");
  expectEverywhere(cases);
}

// The server writes a name as its reader reads it back: a quote means a string only as a
// token's first and last character, so a name that ends in one is written "x"" in a list. A
// store function called after a name of any character is seen, in every place a name stands;
// the same statement with a listed function in its place runs.
TEST_F(PgJobsGoods, NamesOfEveryCharacterHideNoCall) {
  const std::string g = goods_;
  const std::string names[] = {
      R"n("x""")n", R"n("""x")n", R"n("x""""y")n", R"n("a\")n", R"n("a\b")n", R"n("a b")n",
      R"n("(x")n", R"n("x)")n", R"n("{x}")n", R"n("<>")n", R"n("<x")n", R"n("1x")n",
      R"n("-1")n", R"n("+.5")n", R"n(":funcid")n", R"n("имя""")n", R"n("x"") ({")n"};
  const auto places = [&](const std::string& n, const std::string& call) {
    return std::vector<std::string>{
        "SELECT 1 AS one FROM " + call + " AS " + n + ", (SELECT 1 AS b) AS s2",
        "SELECT p.id FROM " + g + " p CROSS JOIN LATERAL " + call + " AS " + n +
            " CROSS JOIN LATERAL (SELECT 1 AS b) s2 WHERE p.id < 3",
        "SELECT 1 AS " + n + ", " + call + " AS b",
        "SELECT 1 AS one WHERE 1 IN (SELECT 1 AS " + n + " FROM " + call + " AS f)",
        "WITH c(" + n + ") AS (SELECT " + call + ") SELECT c." + n +
            " AS t FROM c, (SELECT 3 AS z) d",
        "WITH " + n + " AS (SELECT " + call + " AS f) SELECT 1 AS one FROM " + n +
            ", (SELECT 1 AS b) d",
        "SELECT r." + n + " AS r FROM json_to_record('{\"a\": 1}') AS r(" + n + " int), " + call +
            " AS f(x), (SELECT 1 AS b) d",
    };
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& n : names) {
    for (const std::string& sql : places(n, family_ + "(1)")) {
      cases.emplace_back(sql, "error relay_read_only_violation");
    }
    for (const std::string& sql : places(n, "abs(1)")) {
      const Result<json::Array> ran =
          runRelayJob(context(), pgJob(json::write(json::Value::object({{"sql", sql}}))));
      EXPECT_TRUE(ran) << sql << ": " << ran.error().message;
    }
  }
  expectOutcomes(cases);
}

// The check itself runs none of the store's code and writes nothing: no event trigger fires,
// and a domain's check that a typed constant would call meets a read-only transaction.
TEST_F(PgJobs, TheCheckRunsNoStoreCodeAndWritesNothing) {
  if (pg_.superuser.user.empty()) GTEST_SKIP() << "the test server has no superuser login";
  // A database of its own: an event trigger fires for every session's commands in its database.
  const std::string db = table_ + "_events";
  asSuperuser("DROP DATABASE IF EXISTS " + db, pg_.database);
  asSuperuser("CREATE DATABASE " + db, pg_.database);
  asSuperuser("GRANT ALL ON SCHEMA public TO PUBLIC", db);
  admin("CREATE TABLE goods (id int); INSERT INTO goods VALUES (1), (2); CREATE SEQUENCE counter;"
        " CREATE FUNCTION next(int) RETURNS boolean LANGUAGE sql AS $$ SELECT nextval('counter')"
        " > 0 $$; CREATE DOMAIN counted AS int CHECK (next(VALUE)); CREATE TYPE counted_row AS"
        " (n counted)",
        db);
  asSuperuser("CREATE FUNCTION on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN"
              " PERFORM nextval('counter'); END $$;"
              " CREATE EVENT TRIGGER ddl_start ON ddl_command_start EXECUTE FUNCTION on_ddl();"
              " CREATE EVENT TRIGGER ddl_end ON ddl_command_end EXECUTE FUNCTION on_ddl()",
              db);
  useDatabase("pg", db);
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT id FROM goods WHERE id = 1", R"([{"id":1}])"},
      {"SELECT '(5)'::counted_row IS NULL AS none",
       "error relay pg query: cannot execute nextval() in a read-only transaction"},
  };
  expectOutcomes(cases);
  EXPECT_EQ(admin("SELECT last_value || ':' || is_called FROM counter", db), "1:false");
  useDatabase("pg", database_);
  asSuperuser("DROP DATABASE " + db, pg_.database);
}

// Store code that runs while the server reads a typed constant (a domain's check) may print
// trees of its own (an SQL function's body, analysed by the same routine) and switch the
// server's trees off or away from the check, or on again: the tree the check would read is
// then not the statement's, and the job is refused before anything of it runs (the store's
// function, or the end of the job's own session).
TEST_F(PgJobs, StoreCodeThatRunsWhileTheServerAnalysesCannotHandTheCheckAnotherTree) {
  const std::string p = table_;
  // (A function of the owner's rights is not inlined: its body is analysed as it runs.)
  admin(fmt::format(
      "CREATE FUNCTION {0}_printed(int) RETURNS boolean LANGUAGE sql SECURITY DEFINER"
      " AS $$ SELECT true $$;"
      " CREATE DOMAIN {0}_printed AS int CHECK ({0}_printed(VALUE));"
      " CREATE DOMAIN {0}_off AS int CHECK (set_config('debug_print_parse', 'off', true) <> '');"
      " CREATE DOMAIN {0}_on AS int CHECK (set_config('debug_print_parse', 'on', true) <> '');"
      " CREATE DOMAIN {0}_away AS int"
      " CHECK (set_config('client_min_messages', 'warning', true) <> '');"
      " CREATE DOMAIN {0}_pretty AS int CHECK (set_config('debug_pretty_print', 'on', true) <> '');"
      " CREATE TYPE {0}_off_row AS (a {0}_printed, b {0}_off);"
      " CREATE TYPE {0}_away_row AS (a {0}_printed, b {0}_away);"
      " CREATE TYPE {0}_again_row AS (a {0}_printed, b {0}_off, c {0}_on);"
      " CREATE TYPE {0}_pretty_row AS (a {0}_printed, b {0}_off, c {0}_pretty, d {0}_on);"
      " CREATE FUNCTION family(int) RETURNS int LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'called'; END $$",
      p));
  for (const std::string_view literal : {"'(1,1)'::{}_off_row", "'(1,1)'::{}_away_row",
                                         "'(1,1,1)'::{}_again_row", "'(1,1,1,1)'::{}_pretty_row"}) {
    const std::string row = fmt::format(fmt::runtime(literal), p);
    for (const std::string_view call : {"family(1)", "pg_terminate_backend(pg_backend_pid())"}) {
      const std::string sql = fmt::format("SELECT {} IS NULL AS a, {} AS b", row, call);
      const std::string answer =
          outcome(runRelayJob(context(), pgJob(json::write(json::Value::object({{"sql", sql}})))));
      EXPECT_TRUE(answer.starts_with("error relay_read_only_violation")) << sql << ": " << answer;
    }
  }
}

// The server's display breaks a name longer than its line inside the name, even between a
// backslash and the bracket it escapes; the check reads such a name whole, as an alias and as a
// table's column, which every range table entry of the table names.
TEST_F(PgJobs, NamesLongerThanTheServersDisplayLineAreRead) {
  for (const std::size_t brackets : {39u, 40u, 45u}) {
    const std::string name(brackets, '(');
    const std::string sql = "SELECT 1 AS \"" + name + "\"";
    EXPECT_EQ(
        outcome(runRelayJob(context(), pgJob(json::write(json::Value::object({{"sql", sql}}))))),
        json::write(json::Value(json::Array{json::Value::object({{name, 1}})})))
        << brackets;
  }
  const std::string column(45, '(');
  admin("CREATE TABLE " + table_ + "_wide (id int, \"" + column + "\" int); INSERT INTO " + table_ +
        "_wide VALUES (1, 2)");
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT id FROM " + table_ + "_wide WHERE id = 1", R"([{"id":1}])"},
      {"SELECT w.id, v.id AS other FROM " + table_ + "_wide w JOIN " + table_ +
           "_wide v USING (id)",
       R"([{"id":1,"other":1}])"},
  };
  expectOutcomes(cases);
}

// What the server analysed is what runs: a statement the server analyses again as it binds it
// (here after its search_path changed in between) is never executed.
TEST_F(PgJobs, AStatementAnalysedAgainAsItIsBoundNeverRuns) {
  Result<pgwire::Conn> conn = session();
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(checkServerAnalysis(*conn, "SELECT id FROM " + table_, builtins_));
  const std::string path[] = {"pg_catalog, public"};
  ASSERT_TRUE(conn->QueryRowParams("SELECT pg_catalog.set_config('search_path', $1, true)", path));
  const Result<bool> bound = bindAnalysedStatement(*conn);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_FALSE(*bound);
  // The connection is in step for the rollback.
  EXPECT_TRUE(conn->QueryRows("ROLLBACK", 0));
}

// Large jobs are read in time that grows with them; past the sizes the check reads, the job is
// refused saying which size.
TEST_F(PgJobs, LargeStatementsAreAnsweredAndTheSizesTheCheckReadsAreCapped) {
  std::string in = "SELECT count(*) AS n FROM " + table_ + " WHERE id IN (1";
  for (int i = 2; i <= 100'000; ++i) in += fmt::format(",{}", i % 7);
  // Time enough for the server on two loaded cores.
  const RelayContext patient =
      context({.pgTimeout = std::chrono::seconds(120), .statementTimeout = std::chrono::seconds(120)});
  EXPECT_EQ(
      outcome(runRelayJob(patient, pgJob(json::write(json::Value::object({{"sql", in + ")"}}))))),
      R"([{"n":2}])");

  const std::string longText(1'048'576, 'x');
  EXPECT_EQ(
      outcome(runRelayJob(context(), pgJob(json::write(json::Value::object(
                                         {{"sql", "SELECT length($1) AS n"},
                                          {"args", json::Value::array({json::Value::object(
                                                       {{"t", "str"}, {"v", longText}})})}}))))),
      "error relay_sql_invalid: the statement with its arguments passes 1048576 bytes");
  json::Array many;
  for (int i = 0; i < 250'000; ++i) {
    many.push_back(json::Value::object({{"t", "int"}, {"v", i % 10}}));
  }
  EXPECT_EQ(outcome(runRelayJob(
                patient,
                pgJob(json::write(json::Value::object(
                    {{"sql", "SELECT cardinality($1) AS n"},
                     {"args", json::Value::array({json::Value::object(
                                  {{"t", "array"}, {"v", json::Value(std::move(many))}})})}}))))),
            "error relay_read_only_violation: the server's analysed tree of the statement passes "
            "33554432 bytes");
}

// A store operator reached where the server compares on its own: the inequality of a cycle
// mark, which comes from the mark type's default ordering, and a comparison with each element
// of an array (which the server may hash).
TEST_F(PgJobsGoods, StoreOperatorsOfCycleMarksAndArrayComparisonsNeverRun) {
  const std::string tone = "tone_" + std::to_string(::getpid());
  const std::string raises = " LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RAISE EXCEPTION 'called'; END $$";
  std::string operators = "CREATE TYPE " + tone + " AS ENUM ('a', 'b'); CREATE FUNCTION " + tone +
                          "_cmp(" + tone + ", " + tone + ") RETURNS int" + raises +
                          "; CREATE FUNCTION " + tone + "_op(" + tone + ", " + tone +
                          ") RETURNS boolean" + raises + ";";
  for (std::string_view op : {"<", "<=", "=", "<>", ">=", ">"}) {
    const std::string_view negator = op == "=" ? ", NEGATOR = <>" : op == "<>" ? ", NEGATOR = =" : "";
    operators += fmt::format(" CREATE OPERATOR {} (LEFTARG = {}, RIGHTARG = {}, FUNCTION = {}_op{});",
                             op, tone, tone, tone, negator);
  }
  operators += " CREATE OPERATOR CLASS " + tone + "_ops DEFAULT FOR TYPE " + tone +
               " USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=,"
               " OPERATOR 5 >, FUNCTION 1 " + tone + "_cmp(" + tone + ", " + tone + ")";
  if (!asSuperuser(operators)) GTEST_SKIP() << "the test server has no superuser login";
  // A cycle mark's SET is a word the guard refuses before the server sees it; the server's
  // analysis refuses the store's operator all the same.
  const std::string cycle = "WITH RECURSIVE q(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM q WHERE"
                            " n < 2) CYCLE n SET c TO ";
  for (const auto& [mark, allowed] : {std::pair{tone + " 'a' DEFAULT " + tone + " 'b'", false},
                                      {mood_ + " 'a' DEFAULT " + mood_ + " 'b'", true},
                                      {std::string("'y' DEFAULT 'n'"), true}}) {
    Result<pgwire::Conn> conn = session();
    ASSERT_TRUE(conn) << conn.error().message;
    const Result<void> analysed =
        checkServerAnalysis(*conn, cycle + mark + " USING p SELECT n FROM q", builtins_);
    EXPECT_EQ(analysed.has_value(), allowed) << mark;
    if (!allowed && !analysed) {
      EXPECT_EQ(analysed.error().message, "relay_read_only_violation");
    }
  }
  asSuperuser("DROP TYPE " + tone + " CASCADE");
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT id FROM " + goods_ + " WHERE 1 === ANY (ARRAY['a','b','a','b','a','b','a','b','a',"
       "'b']::" + mood_ + "[])",
       "error relay_read_only_violation"},
      {"SELECT id FROM " + goods_ + " WHERE id = ANY (ARRAY[1,2,3,4,5,6,7,8,9,10])",
       R"([{"id":1}])"},
  };
  expectEverywhere(cases);
}

TEST_F(PgJobsGoods, ColumnDefinitionListsNameTheirColumns) {
  const std::string f = family_;
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT x." + f + " AS f FROM json_to_record('{\"" + f + "\": 1}') AS x(" + f + " int)",
       R"([{"f":1}])"},
      {"SELECT x." + f + " AS f FROM ROWS FROM (json_to_record('{\"" + f + "\": 2}') AS (" + f +
           " int)) x",
       R"([{"f":2}])"},
  };
  expectEverywhere(cases);
}

TEST_F(PgJobsGoods, OrdinaryJoinsKeywordColumnsAndCyrillicNamesRun) {
  const std::string g = goods_;
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT x.width, y.n FROM " + g + " x JOIN (SELECT 1 AS n) y ON y.n = x.id",
       R"([{"width":20,"n":1}])"},
      {"SELECT y." + price_ + " AS price FROM " + g + " x JOIN (SELECT id, " + price_ + " FROM " +
           g + ") y ON y.id = x.id",
       R"([{"price":10}])"},
      {"SELECT " + g + "." + price_ + " AS price, y.n FROM " + g +
           " JOIN (SELECT 1 AS n) y ON y.n = " + g + ".id",
       R"([{"price":10,"n":1}])"},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY p.width) AS m, mode() WITHIN GROUP"
       " (ORDER BY p." +
           price_ + ") AS mo FROM " + g + " p",
       R"([{"m":20,"mo":10}])"},
      {"SELECT g.group, g.order, g.from FROM " + g + " g", R"([{"group":4,"order":5,"from":6}])"},
      {"SELECT т." + cyrillicColumn_ + " AS w FROM " + cyrillicTable_ + " т", R"([{"w":7}])"},
      // A varchar handed to a function of text, which the server relabels as text.
      {"SELECT upper(v) AS u FROM (SELECT 'tea'::varchar AS v) s", R"([{"u":"TEA"}])"},
  };
  expectEverywhere(cases);
}

// What the server's built-ins are is asked once per server (its address, port and database)
// and version, for four servers at the most: a job on a known one asks nothing (here over a
// closed connection), a job on another one asks.
TEST_F(PgJobs, TheBuiltInsAreAskedOncePerServerAndVersionForFourServersAtTheMost) {
  if (pg_.win1251Database.empty()) GTEST_SKIP() << "the test server has no WIN1251 database";
  const std::uint32_t upper = static_cast<std::uint32_t>(
      std::stoul(admin("SELECT 'pg_catalog.upper(text)'::regprocedure::oid::text")));
  ServerTreeReach reach;
  reach.calls = {upper};
  Result<pgwire::Conn> open = session();
  Result<pgwire::Conn> closed = session();
  Result<pgwire::Conn> closedOther = session(win1251_);
  ASSERT_TRUE(open && closed && closedOther);
  closed->Close();
  closedOther->Close();
  const RelayBuiltins builtins;
  const auto judged = [&](pgwire::Conn& conn, std::string_view version) {
    Result<BuiltinCallsVerdict> verdict = builtins.judge(conn, version, reach);
    return verdict && verdict->listed;
  };
  EXPECT_TRUE(judged(*open, "15.1"));
  EXPECT_TRUE(judged(*closed, "15.1"));
  EXPECT_FALSE(judged(*closed, "15.2"));
  EXPECT_FALSE(judged(*closedOther, "15.1"));
  for (std::string_view version : {"15.2", "15.3", "15.4"}) EXPECT_TRUE(judged(*open, version));
  EXPECT_TRUE(judged(*closed, "15.1"));
  EXPECT_TRUE(judged(*open, "15.5"));
  EXPECT_FALSE(judged(*closed, "15.1"));
  for (std::string_view version : {"15.2", "15.3", "15.4", "15.5"}) {
    EXPECT_TRUE(judged(*closed, version)) << version;
  }
}

TEST_F(PgJobs, TheListedFunctionsChangeNothing) {
  // Every listed name is a function of the server's catalog, and every function of that name
  // there is immutable or stable and runs with the caller's rights. (Namesakes elsewhere, such
  // as the one another test makes in this shared database, never reach a listed call.)
  std::string names;
  for (std::string_view name : relayAllowedFunctions()) {
    names += fmt::format("{}'{}'", names.empty() ? "" : ",", name);
  }
  EXPECT_EQ(admin(fmt::format("SELECT count(DISTINCT proname) FROM pg_proc WHERE proname IN ({}) "
                              "AND pronamespace = 'pg_catalog'::regnamespace",
                              names)),
            std::to_string(relayAllowedFunctions().size()));
  EXPECT_EQ(admin(fmt::format("SELECT coalesce(string_agg(DISTINCT proname, ','), '') FROM pg_proc "
                              "WHERE proname IN ({}) AND pronamespace = 'pg_catalog'::regnamespace "
                              "AND (provolatile = 'v' OR prosecdef)",
                              names)),
            "");
}

TEST_F(PgJobs, ReadingStopsOnceTheRowsPassTheResultCap) {
  // The server fails at the fourteenth row; a reader that stops after twelve rows of 1 MiB
  // never gets there.
  EXPECT_EQ(outcome(runRelayJob(
                context(),
                pgJob(R"~({"sql":"SELECT CASE WHEN g <= 13 THEN repeat('x', 1048576) )~"
                      R"~(ELSE (1 / (g - g))::text END AS s FROM generate_series(1, 14) g"})~"))),
            "error relay_result_too_large_local");
  // One value past the cap, as long as a message may be.
  EXPECT_EQ(
      outcome(runRelayJob(context(), pgJob(R"~({"sql":"SELECT repeat(chr(1), 67108764)"})~"))),
      "error relay_result_too_large_local");
  Result<json::Array> fits = runRelayJob(
      context(),
      pgJob(R"~({"sql":"SELECT repeat('x', 1048576) AS s FROM generate_series(1, 11)"})~"));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size(), 11u);
}

TEST_F(PgJobs, RowsCarryTypedValuesAndKeepTheLimit) {
  const std::string payload = fmt::format(
      R"({{"sql":"SELECT g, $1::int8 AS big, $2 AS name, $3 AS raw, $4::numeric AS price, )"
      R"($5 AS flag, $6::text AS nothing, $7 AS list, $8::float8 AS nan, t.name AS stored )"
      R"(FROM generate_series(1, 50) g LEFT JOIN {} t ON t.id = g ORDER BY g",
          "max_rows":"3",
          "args":[{{"t":"int","v":"9223372036854775807"}}, {{"t":"str","v":"Чай \"O'Brien\" \\"}},
                  {{"t":"bytes","v":"00FF"}}, {{"t":"decimal","v":"12.50"}}, {{"t":"bool","v":true}},
                  {{"t":"null"}}, {{"t":"array","v":[{{"t":"int","v":1}},{{"t":"int","v":"2"}}]}},
                  {{"t":"str","v":"NaN"}}]}})",
      table_);
  Result<json::Array> rows = runRelayJob(context(), pgJob(payload));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(json::write((*rows)[0]),
            R"({"g":1,"big":9223372036854775807,"name":"Чай \"O'Brien\" \\",)"
            R"("raw":{"__type":"bytea","hex":"00ff"},"price":"12.50","flag":true,"nothing":null,)"
            R"("list":"{1,2}","nan":"NaN","stored":"one"})");
  EXPECT_EQ(json::write((*rows)[2].find("stored") ? *(*rows)[2].find("stored") : json::Value()),
            "null");

  for (std::string_view limit : {"0", "-5", "2.5", "200000", "\"many\"", "1e3"}) {
    Result<json::Array> all = runRelayJob(
        context(),
        pgJob(fmt::format(R"({{"sql":"SELECT g FROM generate_series(1, 1500) g","max_rows":{}}})",
                          limit)));
    ASSERT_TRUE(all) << limit << ": " << all.error().message;
    EXPECT_EQ(all->size(), limit == "1e3" ? 1000u : 1500u) << limit;
  }
}

TEST_F(PgJobs, ChecksRunBeforeAnyConnection) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sql":"  "})", "error relay_sql_invalid"},
      {R"({})", "error relay_select_only"},
      {fmt::format(R"({{"sql":"SELECT 1 {}"}})", std::string(262'144, ' ') + "x"),
       "error relay_sql_invalid"},
      {R"({"sql":"SELECT 1","args":[)" +
           [] {
             std::string many;
             for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"t":"null"})";
             return many;
           }() +
           "]}",
       "error relay_too_many_args"},
      {R"({"sql":"SELECT $1","args":[{"t":"int","v":1500000.0}]})", "error relay_int_invalid"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(outcome(runRelayJob(context(), pgJob(payload))), expected) << payload.substr(0, 80);
  }
  EXPECT_EQ(
      outcome(runRelayJob(
          context(),
          {.id = "j", .type = "pg_query", .protocol = "pg_query_v2", .payload = parsedJSON("{}")})),
      "error unsupported_relay_job");
  EXPECT_EQ(outcome(runRelayJob(context(), {.id = "j",
                                            .type = "onec_order_command",
                                            .protocol = "pg_query_v1",
                                            .payload = parsedJSON("{}")})),
            "error unsupported_relay_job");

  useDatabase("ws");
  EXPECT_EQ(outcome(runRelayJob(context(), pgJob(R"({"sql":"SELECT 1"})"))),
            "error relay_postgresql_source_not_active");
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// `head` followed by `piece` as many times as the largest statement holds.
std::string chainedToTheCap(std::string_view head, std::string_view piece) {
  return std::string(head) +
         repeated(piece, static_cast<int>((kRelaySQLMaxBytes - head.size()) / piece.size()));
}

// `head`, then `open` and `close` around the innermost text as many times as the largest
// statement holds.
std::string nestedToTheCap(std::string_view head, std::string_view open, std::string_view inner,
                           std::string_view close) {
  const int times = static_cast<int>((kRelaySQLMaxBytes - head.size() - inner.size()) /
                                     (open.size() + close.size()));
  return std::string(head) + repeated(open, times) + std::string(inner) + repeated(close, times);
}

// However deep a statement nests, it gets the server's own answer: its rows, or its error in
// its words (a syntax error among them), and no statement up to the size cap ends the process.
TEST_F(PgJobs, DeepStatementsAndSyntaxErrorsGetTheServersAnswer) {
  const std::string answeredAsTheServerDoes[] = {
      "SELECT FROM WHERE",
      "SELECT (1",
      "SELECT 'a",
      "SELECT (goods).lower(name) FROM goods",
      "SELECT goods.as pg_sleep(1) FROM goods",
      "SELECT 1lo_export(1)",
      "SELECT 1" + repeated("+1", 2'900),
      repeated("SELECT (", 300) + "SELECT 1" + repeated(")", 300),
      repeated("SELECT * FROM (", 300) + "SELECT 1" + repeated(") s", 300),
      "SELECT " + repeated("(", 130'000) + "1" + repeated(")", 130'000),
      repeated("SELECT (", 29'000) + "SELECT 1" + repeated(")", 29'000),
      "SELECT 1" + repeated("+1", 3'000),
      "SELECT 1" + repeated("+1", 70'000),
      "SELECT 'a'" + repeated("||a", 87'000),
      // Chains, nestings and lists as long as the statement's cap allows.
      chainedToTheCap("SELECT 1", "+1"),
      chainedToTheCap("SELECT 1", "::t"),
      chainedToTheCap("SELECT a", " COLLATE c"),
      chainedToTheCap("SELECT 1", " UNION SELECT 1"),
      nestedToTheCap("", "SELECT (", "SELECT 1", ")"),
      nestedToTheCap("", "SELECT * FROM (", "SELECT 1", ") s"),
      nestedToTheCap("SELECT ", "CASE WHEN a THEN 1 ELSE ", "1", " END"),
      "SELECT CASE" + repeated(" WHEN a THEN 1", 18'000) + " END",
      "SELECT 1 WHERE 1 IN (1" + repeated(",1", 99'999) + ")",
      "SELECT * FROM (VALUES (1)" + repeated(",(1)", 64'999) + ") v",
      "SELECT 1" + repeated(",1", 99'999),
      "SELECT a" + repeated(" AND a", 40'000),
  };
  // Time enough for the server on two loaded cores, for the job and the comparison alike.
  const std::chrono::seconds patient(120);
  const RelayContext relay = context({.pgTimeout = patient, .statementTimeout = patient});
  for (const std::string& sql : answeredAsTheServerDoes) {
    Result<pgwire::Conn> conn = pgwire::DialPG({.Host = pg_.host,
                                                .Port = pg_.port,
                                                .Database = database_,
                                                .User = pg_.scram.user,
                                                .Password = pg_.scram.password,
                                                .Timeout = patient});
    ASSERT_TRUE(conn) << conn.error().message;
    // Through the extended protocol, as the relay sends every statement.
    Result<std::vector<json::Object>> server = conn->QueryTypedRows(sql, 0);
    const Result<json::Array> job =
        runRelayJob(relay, pgJob(json::write(json::Value::object({{"sql", sql}}))));
    if (server) {
      EXPECT_TRUE(job) << sql.substr(0, 60) << ": " << job.error().message;
    } else {
      EXPECT_EQ(outcome(job), "error relay pg query: " + server.error().message)
          << sql.substr(0, 60);
    }
  }
}

// A hot standby takes no write and no read-write transaction: the check asks nothing of it that
// a read replica refuses.
class PgJobsOnAStandby : public testing::RelayTest {
 protected:
  Result<testpg::Server> testServer() override {
    const std::string folder = fmt::format("{}/scanlume-relay-standby.{}", ::testing::TempDir(),
                                           ::getpid());
    Result<testpg::OwnServer> primary = testpg::OwnServer::start(folder + "-primary");
    if (!primary) return fail(primary.error());
    primary_.emplace(std::move(*primary));
    Result<testpg::OwnServer> standby = primary_->startStandby(folder);
    if (!standby) return fail(standby.error());
    standby_.emplace(std::move(*standby));
    return standby_->details();
  }
  void TearDown() override {
    RelayTest::TearDown();
    standby_.reset();
    primary_.reset();
  }

  std::optional<testpg::OwnServer> primary_;
  std::optional<testpg::OwnServer> standby_;
};

TEST_F(PgJobsOnAStandby, JobsRunOnAReadReplica) {
  if (primary_->details().superuser.user.empty()) GTEST_SKIP() << "no superuser to copy with";
  ASSERT_TRUE(testpg::exec(primary_->details(),
                           "CREATE TABLE goods (id int, name text); INSERT INTO goods VALUES (1, 'tea');"
                           " GRANT SELECT ON goods TO PUBLIC"));
  useDatabase();
  // The standby shows the table once it has replayed the primary's log up to the table's
  // writes, which a session of its own waits for.
  const auto dial = [](const testpg::Server& server) {
    return pgwire::DialPG({.Host = server.host,
                           .Port = server.port,
                           .Database = server.database,
                           .User = server.scram.user,
                           .Password = server.scram.password,
                           .Timeout = std::chrono::seconds(10)});
  };
  Result<pgwire::Conn> primary = dial(primary_->details());
  ASSERT_TRUE(primary) << primary.error().message;
  Result<std::optional<pgwire::Row>> written =
      primary->QueryRow("SELECT pg_catalog.pg_current_wal_lsn()::text AS lsn");
  ASSERT_TRUE(written && *written);
  Result<pgwire::Conn> standby = dial(pg_);
  ASSERT_TRUE(standby) << standby.error().message;
  const std::string replayed = "SELECT pg_catalog.pg_last_wal_replay_lsn() >= '" +
                               (*written)->at("lsn") + "'::pg_lsn AS done";
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
    Result<std::optional<pgwire::Row>> done = standby->QueryRow(replayed);
    ASSERT_TRUE(done && *done) << (done ? "no row" : done.error().message);
    if ((**done)["done"] == "t") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the standby replayed nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const RelayJob job{.id = "job-1",
                     .type = "pg_query",
                     .protocol = "pg_query_v1",
                     .payload = parsedJSON(R"({"sql":"SELECT id, upper(name) AS name FROM goods"})")};
  const Result<json::Array> rows = runRelayJob(context(), job);
  EXPECT_EQ(outcome(rows), R"([{"id":1,"name":"TEA"}])");
  EXPECT_EQ(outcome(runRelayJob(
                context(), {.id = "job-2",
                            .type = "pg_query",
                            .protocol = "pg_query_v1",
                            .payload = parsedJSON(R"({"sql":"SELECT pg_sleep(0) FROM goods"})")})),
            "error relay_read_only_violation");
}

// A server of the test's own, whose log no other test writes to.
class PgJobsOnTheirOwnServer : public testing::RelayTest {
 protected:
  Result<testpg::Server> testServer() override {
    Result<testpg::OwnServer> started = testpg::OwnServer::start(
        fmt::format("{}/scanlume-relay-log.{}", ::testing::TempDir(), ::getpid()));
    if (!started) return fail(started.error());
    own_.emplace(std::move(*started));
    return own_->details();
  }
  void TearDown() override {
    RelayTest::TearDown();
    own_.reset();
  }

  std::optional<testpg::OwnServer> own_;
};

// An ordinary job writes its statement's tree to the store server's log and nothing of the
// check's own questions: one tree, and a few kilobytes where the check's questions wrote tens.
TEST_F(PgJobsOnTheirOwnServer, AnOrdinaryJobWritesOnlyItsStatementsTreeToTheServersLog) {
  if (pg_.logFile.empty()) GTEST_SKIP() << "the test server names no log";
  ASSERT_TRUE(
      testpg::exec(pg_,
                   "CREATE TABLE goods (id int, name text);"
                   " INSERT INTO goods VALUES (1, 'tea'); GRANT SELECT ON goods TO PUBLIC"));
  useDatabase();
  const auto logSize = [&] { return std::filesystem::file_size(pg_.logFile); };
  const std::uintmax_t before = logSize();
  const Result<json::Array> rows = runRelayJob(
      context(), pgJob(R"({"sql":"SELECT id, upper(name) AS name FROM goods WHERE id = 1"})"));
  EXPECT_EQ(outcome(rows), R"([{"id":1,"name":"TEA"}])");
  const std::uintmax_t after = logSize();
  ASSERT_GE(after, before);
  std::ifstream log(pg_.logFile, std::ios::binary);
  log.seekg(static_cast<std::streamoff>(before));
  std::string written(after - before, '\0');
  log.read(written.data(), static_cast<std::streamsize>(written.size()));
  std::size_t trees = 0;
  for (std::size_t at = written.find("parse tree:"); at != std::string::npos;
       at = written.find("parse tree:", at + 1)) {
    ++trees;
  }
  EXPECT_EQ(trees, 1u) << written.substr(0, 2000);
  // The statement's tree is about 2.5 KB; the check's catalog questions wrote 30 KB more.
  EXPECT_LT(after - before, 8'000u) << written.substr(0, 2000);
}

class OrderCommands : public testing::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    ASSERT_TRUE(dataHub_.open(dir_, clock_, *config_));
  }
  void TearDown() override {
    dataHub_.close();
    RelayTest::TearDown();
  }

  // What the connector's store gateway does for the polling 1C client.
  void answerAs1C(std::string_view result) {
    managerstore::ManagerStore& hub = *dataHub_.store();
    Result<std::optional<managerstore::InboxItem>> claimed =
        hub.ClaimInbox("onec_order_command_v1", "1c-client", std::chrono::minutes(5));
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(hub.CompleteInbox((*claimed)->id, "1c-client", "", result));
  }

  static RelayJob order(std::string id, std::string_view payload) {
    return {.id = std::move(id),
            .type = "onec_order_command",
            .protocol = "onec_order_command_v1",
            .payload = parsedJSON(payload)};
  }
};

TEST_F(OrderCommands, TheAnswerOfThe1CSideIsTheResultAndARepeatGetsItAtOnce) {
  const std::string payload = R"({"order_id":123,"lines":[{"sku":"A","qty":2}]})";
  clock_.onWait = [&] {
    if (clock_.waits().size() == 3) answerAs1C(R"({"ok":true,"result":{"status":"accepted"}})");
    return true;
  };
  Result<json::Array> first = runRelayJob(context(), order("job-1", payload));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(clock_.waits(), (std::vector<long>{250, 250, 250}));
  ASSERT_EQ(first->size(), 1u);
  const json::Value& answer = first->front();
  EXPECT_EQ(json::defaultText(answer.find("status")), "accepted");
  EXPECT_EQ(json::defaultText(answer.find("operation_key")), "onec-order:123");
  EXPECT_EQ(json::defaultText(answer.find("order_id")), "123");
  EXPECT_EQ(json::defaultText(answer.find("command_id")), "job-1");

  Result<std::optional<managerstore::InboxItem>> row = dataHub_.store()->InboxByID("job-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(parsedJSON((*row)->payload), parsedJSON(payload));

  clock_.clearWaits();
  Result<json::Array> again = runRelayJob(context(), order("job-2", payload));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(json::write(again->front()), json::write(answer));
  EXPECT_TRUE(clock_.waits().empty());

  EXPECT_EQ(outcome(runRelayJob(context(), order("job-3", R"({"order_id":123,"lines":[]})"))),
            "error inbox_idempotency_conflict");
}

TEST_F(OrderCommands, UnansweredFailedAndInvalidCommands) {
  EXPECT_EQ(outcome(runRelayJob(context(), order("a", R"({"order_id":"A-1"})"))),
            "error onec_order_command_pending");
  EXPECT_EQ(clock_.waits().size(), 101u);

  answerAs1C(R"({"ok":false,"error":"  склад закрыт "})");
  EXPECT_EQ(outcome(runRelayJob(context(), order("b", R"({"order_id":"A-1"})"))),
            "error склад закрыт");

  runRelayJob(context(), order("c", R"({"order_id":"A-2","operation_key":"k2"})"));
  answerAs1C(R"({"ok":false,"error":""})");
  EXPECT_EQ(
      outcome(runRelayJob(context(), order("d", R"({"order_id":"A-2","operation_key":"k2"})"))),
      "error onec_order_command_failed");

  runRelayJob(context(), order("e", R"({"order_id":"A-3"})"));
  answerAs1C(R"({"ok":"yes"})");
  EXPECT_EQ(outcome(runRelayJob(context(), order("f", R"({"order_id":"A-3"})"))),
            "error onec_order_result_invalid");

  for (std::string_view payload :
       {R"({})", R"({"order_id":null})", R"({"order_id":"  "})", R"({"order_id":"<nil>"})"}) {
    EXPECT_EQ(outcome(runRelayJob(context(), order("g", payload))), "error onec_order_id_invalid")
        << payload;
  }
  EXPECT_EQ(outcome(runRelayJob(context(), order("h", fmt::format(R"({{"order_id":"{}"}})",
                                                                  std::string(129, '7'))))),
            "error onec_order_id_invalid");
}

TEST_F(OrderCommands, WithoutTheDataHubNothingIsEntered) {
  dataHub_.close();
  EXPECT_EQ(outcome(runRelayJob(context(), order("a", R"({"order_id":"1"})"))),
            "error manager_data_hub_unavailable");
}

}  // namespace
}  // namespace scanlume::managercore
