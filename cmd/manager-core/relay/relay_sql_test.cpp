// The read-only guard and the argument binder of relay SQL: text in, text or code out.

#include "cmd/manager-core/relay/relay_sql.h"

#include <gtest/gtest.h>

#include "cmd/manager-core/relay/relay_sql_node_display.h"
#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/json/json.h"

namespace scanlume::managercore {
namespace {

using testing::replaced;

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
      {"SELECT 1 FROM t FOR UPDATE", "error relay_read_only_violation"},
      {"SELECT 1 FROM t FOR NO KEY UPDATE", "error relay_read_only_violation"},
      // A name the statement could not write otherwise.
      {"SELECT U&\"\\006Co_create\"(0)", "error relay_read_only_violation"},
      // Calls, row locks, SELECT INTO and syntax are the server's analysis to judge (the job
      // tests).
      {"SELECT lo_from_bytea(0, decode('776f726b6564','hex'))",
       "SELECT lo_from_bytea(0, decode('776f726b6564','hex'))"},
      {"SELECT * INTO t2 FROM t", "SELECT * INTO t2 FROM t"},
      // Names that only begin like one of them are columns like any other.
      {"SELECT lo_price, nextval_at FROM t", "SELECT lo_price, nextval_at FROM t"},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(outcome(checkReadOnlySQL(sql)), expected) << sql;
  }
}

// A long run of operator characters costs the server's scanner the square of its length, comment
// openers and closers included; in a string it is no run, inside a comment only an opener reads
// on, and blanks end one.
TEST(RelaySQLGuard, ALongRunOfOperatorCharactersIsRefusedBeforeTheServerReadsIt) {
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
  const auto repeated = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  for (const std::string& readable :
       {"SELECT 1 " + repeated("/* */ ", 5000) + "+ 1", "SELECT 1 /* " + repeated("/* ", 500) +
        repeated("*/ ", 501) + "+ 1", "SELECT 1 -- " + signs(5000) + "\n+ 1"}) {
    EXPECT_EQ(outcome(checkReadOnlySQL(readable)), readable);
  }
  for (const std::string& refused :
       {"SELECT 1 " + signs(257) + "1", "SELECT " + signs(130000) + "1",
        "SELECT 1 " + std::string(300, '<') + " 1", "SELECT 1 " + repeated("-/**/+/**/", 20'000),
        "SELECT 1 " + repeated("/**/", 60'000), "SELECT 1 " + repeated("-/**/", 52) + "1",
        "SELECT 1 /* " + repeated("/*", 130) + repeated("*/", 131)}) {
    EXPECT_EQ(outcome(checkReadOnlySQL(refused)),
              "error relay_read_only_violation: sql holds a run of more than 256 operator "
              "characters");
  }
}

// What calls a statement makes is the server's to say; the guard passes these forms on to it.
TEST(RelaySQLGuard, TheFormsOfAReadingQueryPassTheGuard) {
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

// PostgreSQL 15's own analysed tree (debug_print_parse) of
//   SELECT 1 AS "-1" FROM upper('a') AS "x""", (SELECT 1 AS b) AS "a\ (b{" ("<>")
// whose names the server writes as x", "x"", a\\\ \(b\{ and "\<>": a quote is a string's only as
// a token's first and last character, a backslash keeps the next one.
constexpr std::string_view kServerTree =
    R"tree({QUERY :commandType 1 :querySource 0 :canSetTag true :utilityStmt <> :resultRelation 0 )tree"
    R"tree(:hasAggs false :hasWindowFuncs false :hasTargetSRFs false :hasSubLinks false )tree"
    R"tree(:hasDistinctOn false :hasRecursive false :hasModifyingCTE false :hasForUpdate false )tree"
    R"tree(:hasRowSecurity false :isReturn false :cteList <> :rtable ({RANGETBLENTRY :alias {ALIAS )tree"
    R"tree(:aliasname x" :colnames <>} :eref {ALIAS :aliasname x" :colnames ("x"")} :rtekind 3 )tree"
    R"tree(:functions ({RANGETBLFUNCTION :funcexpr {FUNCEXPR :funcid 871 :funcresulttype 25 )tree"
    R"tree(:funcretset false :funcvariadic false :funcformat 0 :funccollid 100 :inputcollid 100 )tree"
    R"tree(:args ({CONST :consttype 25 :consttypmod -1 :constcollid 100 :constlen -1 :constbyval )tree"
    R"tree(false :constisnull false :location 28 :constvalue 5 [ 20 0 0 0 97 ]}) :location 22} )tree"
    R"tree(:funccolcount 1 :funccolnames <> :funccoltypes <> :funccoltypmods <> :funccolcollations )tree"
    R"tree(<> :funcparams (b)}) :funcordinality false :lateral false :inh false :inFromCl true )tree"
    R"tree(:requiredPerms 0 :checkAsUser 0 :selectedCols (b) :insertedCols (b) :updatedCols (b) )tree"
    R"tree(:extraUpdatedCols (b) :securityQuals <>} {RANGETBLENTRY :alias {ALIAS :aliasname a\\\ )tree"
    R"tree(\(b\{ :colnames ("\<>")} :eref {ALIAS :aliasname a\\\ \(b\{ :colnames ("\<>")} :rtekind )tree"
    R"tree(1 :subquery {QUERY :commandType 1 :querySource 0 :canSetTag true :utilityStmt <> )tree"
    R"tree(:resultRelation 0 :hasAggs false :hasWindowFuncs false :hasTargetSRFs false )tree"
    R"tree(:hasSubLinks false :hasDistinctOn false :hasRecursive false :hasModifyingCTE false )tree"
    R"tree(:hasForUpdate false :hasRowSecurity false :isReturn false :cteList <> :rtable <> )tree"
    R"tree(:jointree {FROMEXPR :fromlist <> :quals <>} :targetList ({TARGETENTRY :expr {CONST )tree"
    R"tree(:consttype 23 :consttypmod -1 :constcollid 0 :constlen 4 :constbyval true :constisnull )tree"
    R"tree(false :location 51 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]} :resno 1 :resname b )tree"
    R"tree(:ressortgroupref 0 :resorigtbl 0 :resorigcol 0 :resjunk false}) :override 0 :onConflict )tree"
    R"tree(<> :returningList <> :groupClause <> :groupDistinct false :groupingSets <> :havingQual )tree"
    R"tree(<> :windowClause <> :distinctClause <> :sortClause <> :limitOffset <> :limitCount <> )tree"
    R"tree(:limitOption 0 :rowMarks <> :setOperations <> :constraintDeps <> :withCheckOptions <> )tree"
    R"tree(:mergeActionList <> :mergeUseOuterJoin false :stmt_location 0 :stmt_len 0} )tree"
    R"tree(:security_barrier false :lateral false :inh false :inFromCl true :requiredPerms 0 )tree"
    R"tree(:checkAsUser 0 :selectedCols (b) :insertedCols (b) :updatedCols (b) :extraUpdatedCols )tree"
    R"tree((b) :securityQuals <>}) :jointree {FROMEXPR :fromlist ({RANGETBLREF :rtindex 1} )tree"
    R"tree({RANGETBLREF :rtindex 2}) :quals <>} :targetList ({TARGETENTRY :expr {CONST :consttype )tree"
    R"tree(23 :consttypmod -1 :constcollid 0 :constlen 4 :constbyval true :constisnull false )tree"
    R"tree(:location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]} :resno 1 :resname \-1 :ressortgroupref 0 )tree"
    R"tree(:resorigtbl 0 :resorigcol 0 :resjunk false}) :override 0 :onConflict <> :returningList )tree"
    R"tree(<> :groupClause <> :groupDistinct false :groupingSets <> :havingQual <> :windowClause )tree"
    R"tree(<> :distinctClause <> :sortClause <> :limitOffset <> :limitCount <> :limitOption 0 )tree"
    R"tree(:rowMarks <> :setOperations <> :constraintDeps <> :withCheckOptions <> :mergeActionList )tree"
    R"tree(<> :mergeUseOuterJoin false :stmt_location 0 :stmt_len 0})tree";

TEST(RelayServerTree, ReadsTheServersTextAsTheServerDoes) {
  const std::optional<ServerTreeReach> reach = readServerTree(kServerTree);
  ASSERT_TRUE(reach);
  using Ids = std::vector<std::uint32_t>;
  // upper, after a name that ends in a quote and before one that holds a quote in a list.
  EXPECT_EQ(reach->calls, (Ids{871}));
  EXPECT_TRUE(reach->casts.empty());
  EXPECT_TRUE(reach->operators.empty());
  EXPECT_EQ(reach->madeTypes, (Ids{23, 25}));

  // The same calls, with the names that hold every character the server escapes.
  for (std::string_view name : {R"(\"x)", R"(x\ y)", R"(\(x\))", R"(\{\})", R"(\<>)", R"(\\)",
                                R"(\1x)", R"(\+1)", R"(:funcid)", R"(\-.5)"}) {
    const std::optional<ServerTreeReach> renamed =
        readServerTree(replaced(kServerTree, ":aliasname x\" :colnames <>",
                                std::string(":aliasname ") + std::string(name) + " :colnames <>"));
    ASSERT_TRUE(renamed) << name;
    EXPECT_EQ(renamed->calls, (Ids{871})) << name;
  }
}

// The top query's place in the text and its result columns, which show whose tree it is: a
// column's name unescaped, its type where its expression shows it.
TEST(RelayServerTree, ShowsTheTopQuerysPlaceAndResultColumns) {
  const std::optional<ServerTreeReach> reach = readServerTree(kServerTree);
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->statement.location, 0);
  EXPECT_EQ(reach->statement.length, 0);
  EXPECT_EQ(reach->statement.columns, (std::vector<ServerTreeColumn>{{"-1", 23}}));
  // The top query's own: its target entry and its place come last.
  std::string tree = replaced(
      kServerTree, ":resname \\-1 :ressortgroupref 0 :resorigtbl 0 :resorigcol 0 :resjunk false",
      ":resname \\-1 :ressortgroupref 0 :resorigtbl 0 :resorigcol 0 :resjunk true");
  const std::string_view place = ":stmt_location 0 :stmt_len 0}";
  tree.replace(tree.size() - place.size(), place.size(), ":stmt_location 3 :stmt_len 9}");
  const std::optional<ServerTreeReach> junk = readServerTree(tree);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->statement.location, 3);
  EXPECT_EQ(junk->statement.length, 9);
  EXPECT_TRUE(junk->statement.columns.empty());
}

// The display routine's lines undone, wherever a line ends: a name of escaped brackets slid
// across the lines' ends a character at a time, in bytes and in the characters of a single-byte
// encoding converted to UTF-8; a display no text makes is refused.
TEST(RelayNodeDisplay, TheServersLineBreaksAreUndoneExactly) {
  for (const DisplayUnits units : {DisplayUnits::bytes, DisplayUnits::characters}) {
    for (const std::string_view letter : {"x", "ж"}) {
      for (std::size_t shift = 0; shift < 80; ++shift) {
        std::string name;
        for (std::size_t i = 0; i < shift; ++i) name += letter;
        for (int i = 0; i < 45; ++i) name += "\\(";
        const std::string tree = replaced(kServerTree, ":resname \\-1", ":resname " + name);
        const std::string display = displayedNodeText(tree, units);
        ASSERT_EQ(nodeTextOfDisplay(display, units), tree) << shift << " " << letter;
      }
    }
  }
  EXPECT_EQ(displayedNodeText(std::string(77, 'x') + " y", DisplayUnits::bytes),
            std::string(77, 'x') + "\ny\n");
  EXPECT_EQ(displayedNodeText(std::string(80, 'x'), DisplayUnits::bytes),
            std::string(78, 'x') + "\nxx\n");
  EXPECT_EQ(displayedNodeText("a " + std::string(80, 'x'), DisplayUnits::bytes),
            "a\n" + std::string(78, 'x') + "\nxx\n");
  for (const std::string& display : {std::string("a b\nc\n"), std::string(79, 'x') + "\n",
                                     std::string("a b"), std::string("x\n\n")}) {
    EXPECT_FALSE(nodeTextOfDisplay(display, DisplayUnits::bytes)) << display;
  }
}

TEST(RelayServerTree, RefusesWhatTheServerWouldNotWriteOrAQueryThatIsNoPlainSelect) {
  const std::string tree(kServerTree);
  const std::string refused[] = {
      // Not read to its end, or more after it.
      tree.substr(0, tree.size() - 1),
      tree + " {QUERY}",
      tree + " x",
      "",
      // A field renamed, left out or out of its order, a field of a node it does not belong to.
      replaced(tree, ":resno 1 :resname \\-1", ":resnum 1 :resname \\-1"),
      replaced(tree, ":resno 1 :resname \\-1", ":resname \\-1"),
      replaced(tree, ":resno 1 :resname \\-1", ":resname \\-1 :resno 1"),
      replaced(tree, ":rtindex 2}", ":rtindex 2 :location 0}"),
      // A node the reader does not know, and an entry kind it does not (a table function).
      replaced(tree, "{RANGETBLREF :rtindex 2}", "{XMLEXPR :op 0}"),
      replaced(tree, ":rtekind 3", ":rtekind 4"),
      // A value the server's reader would not take where a node stands, and a constant whose
      // bytes do not match its length.
      replaced(tree, R"(:colnames ("x""))", ":colnames (x)"),
      replaced(tree, "[ 20 0 0 0 97 ]", "[ 20 0 0 97 ]"),
      // A write, a utility command (SELECT INTO is one), row locks.
      replaced(tree, "{QUERY :commandType 1", "{QUERY :commandType 2"),
      replaced(tree, ":utilityStmt <> :resultRelation 0 :hasAggs false :hasWindowFuncs false "
                     ":hasTargetSRFs false :hasSubLinks false :hasDistinctOn false :hasRecursive false "
                     ":hasModifyingCTE false :hasForUpdate false :hasRowSecurity false :isReturn false "
                     ":cteList <> :rtable ({",
               ":utilityStmt ? :resultRelation 0 :hasAggs false :hasWindowFuncs false "
               ":hasTargetSRFs false :hasSubLinks false :hasDistinctOn false :hasRecursive false "
               ":hasModifyingCTE false :hasForUpdate false :hasRowSecurity false :isReturn false "
               ":cteList <> :rtable ({"),
      replaced(tree, ":rowMarks <> :setOperations <> :constraintDeps <> :withCheckOptions <> "
                     ":mergeActionList <> :mergeUseOuterJoin false :stmt_location 0 :stmt_len 0}",
               ":rowMarks ({ROWMARKCLAUSE :rti 1}) :setOperations <> :constraintDeps <> "
               ":withCheckOptions <> :mergeActionList <> :mergeUseOuterJoin false :stmt_location 0 "
               ":stmt_len 0}"),
      // A cast to a domain of the store's.
      replaced(tree, "{CONST :consttype 23 :consttypmod -1 :constcollid 0 :constlen 4 :constbyval true "
                     ":constisnull false :location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]}",
               "{COERCETODOMAIN :arg {CONST :consttype 23 :consttypmod -1 :constcollid 0 :constlen 4 "
               ":constbyval true :constisnull false :location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]} "
               ":resulttype 16390 :resulttypmod -1 :resultcollid 0 :coercionformat 2 :location -1}"),
  };
  for (const std::string& text : refused) EXPECT_FALSE(readServerTree(text)) << text.substr(0, 400);
  // A cast to a domain of the server's own passes.
  EXPECT_TRUE(readServerTree(replaced(
      tree, "{CONST :consttype 23 :consttypmod -1 :constcollid 0 :constlen 4 :constbyval true "
            ":constisnull false :location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]}",
      "{COERCETODOMAIN :arg {CONST :consttype 23 :consttypmod -1 :constcollid 0 :constlen 4 "
      ":constbyval true :constisnull false :location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]} "
      ":resulttype 13000 :resulttypmod -1 :resultcollid 0 :coercionformat 2 :location -1}")));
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
