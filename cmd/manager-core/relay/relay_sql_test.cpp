// The read-only guard and the argument binder of relay SQL: text in, text or code out.

#include "cmd/manager-core/relay/relay_sql.h"

#include <gtest/gtest.h>

#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "internal/json/json.h"

namespace scanlume::managercore {
namespace {

json::Value parsed(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error " + result.error().message;
}

TEST(RelaySQLGuard, PassesOneQueryAndNamesWhatItRefuses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  SELECT 1 ; ;  ", "SELECT 1"},
      {"select a;\n", "select a"},
      {"WITH\nx AS (SELECT 1) SELECT * FROM x", "WITH\nx AS (SELECT 1) SELECT * FROM x"},
      {"SELECT created_at, updated_by, reset_x FROM t",
       "SELECT created_at, updated_by, reset_x FROM t"},
      {"SELECT 1; SELECT 2", "error relay_multiple_statements_forbidden"},
      {"SELECT 'a;b'", "error relay_multiple_statements_forbidden"},
      {"SELECT\t1", "error relay_select_only"},
      {"(SELECT 1)", "error relay_select_only"},
      {"SELECT", "error relay_select_only"},
      {"<nil>", "error relay_select_only"},
      {"EXPLAIN SELECT 1", "error relay_select_only"},
      {"SELECT a AS do FROM t", "error relay_read_only_violation"},
      {"SELECT 'update'", "error relay_read_only_violation"},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "error relay_read_only_violation"},
      // Writing into a table and locking rows, at any level.
      {"SELECT 1 FROM t FOR UPDATE", "error relay_read_only_violation"},
      {"SELECT 1 FROM t FOR NO KEY UPDATE", "error relay_read_only_violation"},
      {"SELECT 1 FROM t FOR SHARE", "error relay_read_only_violation"},
      {"SELECT 1 FROM t FOR KEY SHARE OF t NOWAIT", "error relay_read_only_violation"},
      {"SELECT * FROM (SELECT 1 FROM t FOR KEY SHARE) s", "error relay_read_only_violation"},
      {"WITH w AS (SELECT 1 FROM t FOR SHARE) SELECT * FROM w", "error relay_read_only_violation"},
      {"SELECT * INTO t2 FROM t", "error relay_read_only_violation"},
      {"SELECT 1 AS a INTO TEMP t2", "error relay_read_only_violation"},
      {"SELECT 1 UNION SELECT 2 INTO t2", "error relay_read_only_violation"},
      // A name the statement could not write otherwise.
      {"SELECT U&\"\\006Co_create\"(0)", "error relay_read_only_violation"},
      // Calls are the server's analysis to judge (the job tests).
      {"SELECT lo_from_bytea(0, decode('776f726b6564','hex'))",
       "SELECT lo_from_bytea(0, decode('776f726b6564','hex'))"},
      // Names that only begin like one of them are columns like any other.
      {"SELECT lo_price, nextval_at FROM t", "SELECT lo_price, nextval_at FROM t"},
      // What the server's grammar cannot read never runs: it gets the server's own syntax error.
      {"SELECT (goods).lower(name) FROM goods",
       R"(error relay pg query: syntax error at or near "(")"},
      {"SELECT goods.as pg_sleep(1) FROM goods",
       R"(error relay pg query: syntax error at or near "(")"},
      {"SELECT 1lo_export(1)",
       R"(error relay pg query: trailing junk after numeric literal at or near "1l")"},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(outcome(checkReadOnlySQL(sql)), expected) << sql;
  }
}

// A long run of operator characters costs the grammar's scanner the square of its length; in a
// string or a comment it is no run, and blanks end one.
TEST(RelaySQLGuard, ALongRunOfOperatorCharactersIsRefusedBeforeTheGrammarReadsIt) {
  const auto signs = [](std::size_t n, std::string_view between = "") {
    std::string run;
    for (std::size_t i = 0; i < n; ++i) run += std::string(i % 2 ? "+" : "-") + std::string(between);
    return run;
  };
  const std::string longest = "SELECT 1 " + signs(255) + "1";
  EXPECT_EQ(outcome(checkReadOnlySQL(longest)), longest);
  for (const std::string& readable :
       {"SELECT '" + signs(5000) + "'", "SELECT 1 /* " + signs(5000) + " */",
        "SELECT 1 " + signs(1000, " ") + "1"}) {
    EXPECT_EQ(outcome(checkReadOnlySQL(readable)), readable);
  }
  for (const std::string& refused :
       {"SELECT 1 " + signs(257) + "1", "SELECT " + signs(130000) + "1",
        "SELECT 1 " + std::string(300, '<') + " 1"}) {
    EXPECT_EQ(outcome(checkReadOnlySQL(refused)),
              "error relay_read_only_violation: sql holds a run of more than 256 operator "
              "characters");
  }
}

// What calls a statement makes is the server's to say; the grammar's reading of these forms
// passes them on to it.
TEST(RelaySQLGuard, TheGrammarsFormsOfAReadingQueryPass) {
  const std::string_view allowed[] = {
      "SELECT count(*), sum(price), string_agg(lower(name), ',' ORDER BY id) FROM goods",
      "SELECT pg_catalog.upper(name), \"lower\"(name), LOWER /* why */ (name) FROM goods",
      "SELECT pg_catalog . btrim\n(name), \"pg_catalog\".\"md5\"(name) FROM goods",
      "SELECT id FROM goods WHERE id IN (1, 2) AND EXISTS (SELECT 1) AND id = ANY (ARRAY[1])"
      " OR NOT (id > 3) AND (id, id) OVERLAPS (id, id)",
      "SELECT CAST(price AS numeric(10, 2)), name::varchar(20), name::character varying(5),"
      " price::pg_catalog.numeric(4,1), COALESCE(a, b), NULLIF(a, 1), GREATEST(1, 2),"
      " LEAST(1, 2), CASE (a) WHEN (1) THEN (2) ELSE (3) END FROM goods",
      "SELECT * FROM (VALUES (1), (2)) AS v(n) JOIN goods AS g (n) USING (n)",
      "SELECT n FROM generate_series(1, 3) AS g(n), LATERAL (SELECT n) AS l(m)"
      " LEFT JOIN (SELECT 1) AS j(k) ON true INNER JOIN (SELECT 2) AS i(k) USING (k)",
      "WITH RECURSIVE q(n) AS (SELECT 1), r (m) AS NOT MATERIALIZED (SELECT 2),\n"
      "s AS (SELECT 3) SELECT * FROM q, r, s",
      "SELECT * FROM json_to_record('{\"a\":1}') AS (a int)",
      "SELECT * FROM json_to_record('{}') AS r(a varchar(10), b timestamp(0), c numeric(4))",
      "SELECT row_number() OVER (PARTITION BY a ORDER BY b), count(*) FILTER (WHERE c),"
      " percentile_cont(0.5) WITHIN GROUP (ORDER BY d) FROM goods"
      " GROUP BY GROUPING SETS ((a), (b, c)) ORDER BY (a)",
      "SELECT extract(year FROM d), substring(s FROM 1 FOR 2), trim(both ' ' FROM s),"
      " position('a' IN s), overlay(s PLACING 'x' FROM 1), current_timestamp(0) FROM goods",
      "SELECT a FROM goods UNION ALL (SELECT b FROM goods) EXCEPT (SELECT 1) LIMIT (1) OFFSET (0)",
      // Where the grammar reads a word as a keyword, however the statement goes on: an alias's
      // column list, GROUP BY CUBE, a join on a subquery, WITHIN GROUP, keywords after a dot.
      "SELECT 1 FROM goods g(n) JOIN (SELECT 1 AS n) y USING (n) JOIN goods JOIN (SELECT 2) z ON"
      " true ON true GROUP BY CUBE (g.n)",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY g.width), mode() WITHIN GROUP (ORDER BY"
      " g.\"group\"), g.group, g.order, g.from FROM goods g",
      "SELECT x LIKE 'a!%' ESCAPE '!', x SIMILAR TO 'a', (d, d) OVERLAPS (d, d), x IS NORMALIZED,"
      " d AT TIME ZONE 'UTC', COLLATION FOR (x) IS NULL FROM goods",
      // Strings and comments only look like calls.
      "SELECT 'pg_terminate_backend(1)', $$ pg_sleep(1) $$, E'\\' lo_export(1)' -- pg_sleep(1)",
      "SELECT 1 /* lo_export(1) /* nested */ pg_sleep(1) */, \"pg_sleep\" FROM goods",
  };
  for (std::string_view sql : allowed) EXPECT_EQ(outcome(checkReadOnlySQL(sql)), sql);

}

// The server's node text as pg_rewrite holds it (abridged from PostgreSQL 15's own output).
TEST(RelayServerTree, FindsEveryFunctionOperatorAndTypeAndRefusesWhatItDoesNotKnow) {
  const std::string_view tree =
      R"(({QUERY :commandType 1 :rtable ({RANGETBLENTRY :alias {ALIAS :aliasname q\ x :colnames)"
      R"( ("a" "b\"c")} :rtekind 1 :coltypes (o 16400 23)} ) :targetList ({TARGETENTRY :expr)"
      R"( {FUNCEXPR :funcid 16395 :funcresulttype 23 :funcformat 0 :args ({FUNCEXPR :funcid 16401)"
      R"( :funcresulttype 23 :funcformat 2 :args ({VAR :varno 2 :vartype 16397 :vartypmod 20004})}))"
      R"( } :resno 1} {TARGETENTRY :expr {OPEXPR :opno 96 :opfuncid 65 :args ({CONST :consttype)"
      R"( 23 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]})}} {TARGETENTRY :expr {ROWCOMPAREEXPR :opnos)"
      R"( (o 97 16500)}} {TARGETENTRY :expr {AGGREF :aggfnoid 2108 :aggtype 20} :resname sum})"
      R"( {TARGETENTRY :expr {WINDOWFUNC :winfnoid 3100 :wintype 20}}) :sortClause)"
      R"( ({SORTGROUPCLAUSE :eqop 96 :sortop 97}) :windowClause ({WINDOWCLAUSE)"
      R"( :startInRangeFunc 4124 :endInRangeFunc 0})}))";
  const std::optional<ServerTreeReach> reach = readServerTree(tree);
  ASSERT_TRUE(reach);
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(reach->calls, (Ids{2108, 3100, 16395}));
  EXPECT_EQ(reach->casts, (Ids{16401}));
  EXPECT_EQ(reach->supportFunctions, (Ids{65, 4124}));
  EXPECT_EQ(reach->operators, (Ids{96, 97, 16500}));
  EXPECT_EQ(reach->madeTypes, (Ids{20, 23}));
  EXPECT_EQ(reach->readTypes, (Ids{23, 16397, 16400}));

  const std::string_view refused[] = {
      // Nodes of forms the check does not read: XML, TABLESAMPLE, row locks.
      "({QUERY :targetList ({TARGETENTRY :expr {XMLEXPR :op 0}})})",
      "({QUERY :rtable ({RANGETBLENTRY :tablesample {TABLESAMPLECLAUSE :tsmhandler 3313}})})",
      "({QUERY :rowMarks ({ROWMARKCLAUSE :rti 1})})",
      // A cast to a domain of the store's; one of the server's own passes.
      "({QUERY :targetList ({TARGETENTRY :expr {COERCETODOMAIN :resulttype 16390}})})",
      // Text that does not read as a tree to its end.
      "({QUERY :targetList ({TARGETENTRY :expr {VAR :vartype 23}})",
      "({QUERY})})",
      "",
  };
  for (std::string_view text : refused) EXPECT_FALSE(readServerTree(text)) << text;
  EXPECT_TRUE(readServerTree("({QUERY :targetList ({TARGETENTRY :expr {COERCETODOMAIN"
                             " :resulttype 13000}})})"));
}

TEST(RelaySQLArgs, EachTypeRendersASafeLiteral) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"t":"int","v":"+0042"})", "42"},
      {R"({"t":" INT ","v":-9223372036854775808})", "-9223372036854775808"},
      {R"({"t":"int","v":1500000})", "1500000"},
      {R"({"t":"int","v":"1500000"})", "1500000"},
      {R"({"t":"int","v":"12.5"})", "error relay_int_invalid"},
      {R"({"t":"int","v":"+-5"})", "error relay_int_invalid"},
      {R"({"t":"int","v":"9223372036854775808"})", "error relay_int_invalid"},
      {R"({"t":"str","v":"O'Brien"})", "E'O''Brien'"},
      {R"({"t":"str","v":"a\\'; --"})", R"(E'a\\''; --')"},
      {R"({"t":"str","v":"a\u0000b"})", "error relay_arg_invalid"},
      {R"({"t":"str"})", "E'<nil>'"},
      {R"({"t":"str","v":1234567})", "E'1234567'"},
      {R"({"t":"bool","v":true})", "TRUE"},
      {R"({"t":"bool","v":"true"})", "FALSE"},
      {R"({"t":"null","v":5})", "NULL"},
      {R"({"t":"array","v":[{"t":"int","v":1},{"t":"int","v":"2"}]})", "ARRAY[1,2]"},
      {R"({"t":"array","v":[]})", "ARRAY[]"},
      {R"({"t":"array","v":"1,2"})", "error relay_array_invalid"},
      {R"({"t":"array","v":[{"t":"int","v":"x"}]})", "error relay_int_invalid"},
      {R"({"t":"array","v":[5]})", "error relay_arg_invalid"},
      {R"({"t":"bytes","v":" DEADbeef "})", "decode('deadbeef','hex')"},
      {R"({"t":"bytes","v":""})", "decode('','hex')"},
      {R"({"t":"bytes","v":"abc"})", "error relay_bytea_invalid"},
      {R"({"t":"bytes","v":"zz"})", "error relay_bytea_invalid"},
      {R"({"t":"float","v":12.50})", "12.50"},
      {R"({"t":"decimal","v":" -1.5e3 "})", "-1.5e3"},
      {R"({"t":"float","v":"NaN"})", "error relay_number_invalid"},
      {R"({"t":"float","v":"1e400"})", "error relay_number_invalid"},
      {R"({"t":"decimal","v":"1 OR 1=1"})", "error relay_number_invalid"},
      {R"({"t":"date","v":"2024-01-01"})", "error relay_arg_type_unsupported"},
      {R"("int")", "error relay_arg_invalid"},
  };
  for (const auto& [arg, expected] : cases) {
    EXPECT_EQ(outcome(renderSQLArg(parsed(arg))), expected) << arg;
  }
}

TEST(RelaySQLArgs, PlaceholdersOfTheCodeAreReplacedAndEveryArgumentIsChecked) {
  const json::Array two = parsed(R"([{"t":"int","v":7},{"t":"str","v":"x"}])").asArray();
  const std::tuple<std::string_view, json::Array, std::string_view> cases[] = {
      {"SELECT $1, $2::text, f($1)", two, "SELECT 7, E'x'::text, f(7)"},
      {"SELECT $1, '$2', $10", two, "error relay_placeholder_in_literal"},
      {"SELECT $1, $10", two, "error relay_missing_arg"},
      {"SELECT $0, $ 1, $$a$$, $1", two, "SELECT $0, $ 1, $$a$$, 7"},
      // Everywhere the literal would land inside another run of the text, where it could end
      // that run and become code.
      {"SELECT '$1' AS v", two, "error relay_placeholder_in_literal"},
      {"SELECT 'it''s $1'", two, "error relay_placeholder_in_literal"},
      {"SELECT E'\\' $1'", two, "error relay_placeholder_in_literal"},
      {"SELECT \"$1\" FROM t", two, "error relay_placeholder_in_literal"},
      {"SELECT 1 -- $1", two, "error relay_placeholder_in_literal"},
      {"SELECT 1 /* /* */ $1 */", two, "error relay_placeholder_in_literal"},
      {"SELECT $q$ $1 $q$", two, "error relay_placeholder_in_literal"},
      {"SELECT col$1 FROM t", two, "error relay_placeholder_in_literal"},
      {"WITH x AS (SELECT '$1') SELECT * FROM x", two, "error relay_placeholder_in_literal"},
      // Standard strings keep their backslash: the literal ends at the quote after it.
      {"SELECT 'a\\', $1", two, "SELECT 'a\\', 7"},
      {"SELECT 'a' -- x\n, $2", two, "SELECT 'a' -- x\n, E'x'"},
      {"SELECT $$ a $$, $tag$ ' $tag$, $2", two, "SELECT $$ a $$, $tag$ ' $tag$, E'x'"},
      {"SELECT $99999999999999999999999", two, "error relay_missing_arg"},
      {"SELECT $2", parsed(R"([{"t":"int","v":1}])").asArray(), "error relay_missing_arg"},
      {"SELECT $1", parsed(R"([{"t":"int","v":1},{"t":"uuid","v":"x"}])").asArray(),
       "error relay_arg_type_unsupported"},
  };
  for (const auto& [sql, args, expected] : cases) {
    EXPECT_EQ(outcome(bindSQLArgs(sql, args)), expected) << sql;
  }
}

}  // namespace
}  // namespace scanlume::managercore
