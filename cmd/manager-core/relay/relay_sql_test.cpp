// The read-only guard and the argument binder of relay SQL: text in, text or code out.

#include "cmd/manager-core/relay/relay_sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cmd/manager-core/relay/relay_sql_calls.h"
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

SearchPathNames readNames(const std::string& sql) {
  std::optional<SearchPathNames> names = searchPathNames(sql);
  EXPECT_TRUE(names) << sql;
  return names.value_or(SearchPathNames{});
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
      // Functions outside the list, whose effects outlive a rolled-back read-only
      // transaction, or reach the server's files and other sessions, whatever the case or
      // schema they are written in.
      {"SELECT lo_from_bytea(0, decode('776f726b6564','hex'))", "error relay_read_only_violation"},
      {"SELECT pg_catalog.LO_EXPORT(1, '/tmp/x')", "error relay_read_only_violation"},
      {"SELECT loread(0, 10)", "error relay_read_only_violation"},
      {"SELECT \"pg_notify\"('c', 'x')", "error relay_read_only_violation"},
      {"SELECT txid_current()", "error relay_read_only_violation"},
      {"SELECT nextval('s')", "error relay_read_only_violation"},
      {"SELECT Set_Config('a','b',false)", "error relay_read_only_violation"},
      {"SELECT pg_read_file('/etc/passwd')", "error relay_read_only_violation"},
      {"SELECT query_to_xml('SELECT 1', true, true, '')", "error relay_read_only_violation"},
      {"SELECT U&\"\\006Co_create\"(0)", "error relay_read_only_violation"},
      // Names that only begin like one of them are columns like any other.
      {"SELECT lo_price, nextval_at FROM t", "SELECT lo_price, nextval_at FROM t"},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(outcome(checkReadOnlySQL(sql)), expected) << sql;
  }
}

TEST(RelaySQLGuard, OnlyTheListedFunctionsAreCalled) {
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

  const std::string_view refused[] = {
      // SQL run from text: the call of a listed-nowhere function gives it away.
      "SELECT ts_rewrite('a'::tsquery, 'SELECT pg_' || 'terminate_backend(1)::text::tsquery,"
      " ''a''::tsquery')",
      "SELECT dblink_connect('host=127.0.0.1')",
      "SELECT pg_sleep(1)",
      "SELECT PG_SLEEP (1)",
      "SELECT pg_sleep/**/(1)",
      "SELECT pg_sleep\n-- c\n(1)",
      "SELECT \"pg_sleep\"(1)",
      "SELECT pg_catalog.pg_sleep(1)",
      "SELECT \"pg_catalog\" . \"pg_sleep\" (1)",
      // Listed names in another schema, quoted in another case, or behind an expression.
      "SELECT public.lower(name) FROM goods",
      "SELECT scanlume.pg_catalog.lower(name) FROM goods",
      "SELECT \"LOWER\"(name) FROM goods",
      // Keywords count only as bare words.
      "SELECT \"in\"(1), \"coalesce\"(1)",
      "SELECT n FROM generate_series(1, 3) AS g(n), LATERAL pg_ls_dir('.') AS d(f)",
      "WITH q AS (SELECT 1) SELECT * FROM q, pg_ls_dir('.') AS (f text)",
      "SELECT 1 WHERE pg_sleep(1) IS NULL",
      // Words that are keywords only in their place in the grammar.
      "SELECT over(1), filter(1), by(1), sets(1), materialized(1), varying(1), join(1)",
      // The code after a string that a backslash does not end.
      "SELECT 'a\\' || pg_sleep(1) || ''",
      "SELECT E'\\'' || pg_sleep(1) || ''",
      "SELECT xmlelement(name a)",
  };
  for (std::string_view sql : refused) {
    EXPECT_EQ(outcome(checkReadOnlySQL(sql)), "error relay_read_only_violation") << sql;
  }
  // What the server's grammar cannot read never runs: it gets the server's own syntax error.
  const std::pair<std::string_view, std::string_view> unreadable[] = {
      {"SELECT (goods).lower(name) FROM goods", R"(relay pg query: syntax error at or near "(")"},
      {"SELECT goods.as pg_sleep(1) FROM goods", R"(relay pg query: syntax error at or near "(")"},
      {"SELECT 1lo_export(1)",
       R"(relay pg query: trailing junk after numeric literal at or near "1l")"},
  };
  for (const auto& [sql, error] : unreadable) {
    EXPECT_EQ(outcome(checkReadOnlySQL(sql)), "error " + std::string(error)) << sql;
  }
}

TEST(RelaySQLGuard, NamesTheSessionMustResolveAreFoundInEveryNotation) {
  using Names = std::vector<std::string>;
  using Attributes = std::vector<AttributeName>;
  const std::string longName(70, 'a');
  const std::tuple<std::string, Names, Attributes> cases[] = {
      // Attribute notation: f applied to what stands before the dot.
      {"SELECT pid, (pid).pg_terminate_backend FROM pg_stat_activity",
       {},
       {{"pg_terminate_backend", {}}}},
      {"SELECT ('SELECT 1::text::tsvector').ts_stat", {}, {{"ts_stat", {}}}},
      {"SELECT (concat('a', 'b')).dblink_exec", {"concat"}, {{"dblink_exec", {}}}},
      {"SELECT (ARRAY[1])[1] . \"Pg_Sleep\".x, t.x.y FROM t",
       {},
       {{"\"Pg_Sleep\"", {}}, {"x", {}}, {"y", {"t.x"}}}},
      {"SELECT g.name, g.lower, lower(g.name), LOWER(x) FROM public.goods AS g",
       {"lower", "LOWER"},
       {{"name", {"public.goods"}}, {"lower", {"public.goods"}}}},
      // As written: the server folds and cuts names in the database's own encoding.
      {"SELECT t." + longName + ", T.\"Width\" FROM t",
       {},
       {{longName, {"t"}}, {"\"Width\"", {"t"}}}},
      // Calls in pg_catalog, keywords, types, relations, strings and comments send nothing to
      // resolve.
      {"SELECT pg_catalog.lower(x), CAST(x AS pg_catalog.numeric(4, 1)), x::pg_catalog.int4,"
       " COALESCE(x, 1), t.*, public.point.*, 1.5, 'a.b' -- c.d\n"
       "FROM public.point JOIN s.box ON true, ONLY public.path",
       {},
       {}},
  };
  for (const auto& [sql, calls, attributes] : cases) {
    const SearchPathNames names = readNames(sql);
    EXPECT_EQ(names.calls, calls) << sql;
    EXPECT_EQ(names.attributes, attributes) << sql;
  }
}

// The relations whose column the name after a dot is, when it is one of each: where the guard
// cannot know every FROM item the qualifier may stand for, none.
TEST(RelaySQLGuard, AQualifiedNameIsAColumnOnlyOfRelationsItsQualifierSurelyNames) {
  using Relations = std::vector<std::string>;
  const std::string tooLong = "aaaaaaaaaaaaaaaa";  // far from where a server cuts a name
  const std::tuple<std::string, std::string, std::optional<Relations>> cases[] = {
      {"SELECT p.width FROM products p", "width", Relations{"products"}},
      {"SELECT products.width FROM products", "width", Relations{"products"}},
      // A name finds the FROM items of its own query and of those around it, not those of the
      // queries inside it.
      {"SELECT P.width FROM products AS \"p\" WHERE EXISTS (SELECT 1 FROM stock p)", "width",
       Relations{"products"}},
      {"SELECT (SELECT P.width FROM stock p) FROM products AS \"p\"", "width",
       Relations{"products", "stock"}},
      {"SELECT public.products.width FROM public.products", "width", Relations{"public.products"}},
      {"SELECT \"P\".width FROM \"Public\".\"Goods\" \"P\"", "width",
       Relations{"\"Public\".\"Goods\""}},
      {"SELECT p.width FROM a JOIN (b CROSS JOIN products p) ON true, LATERAL (SELECT 1) l",
       "width", Relations{"products"}},
      {"SELECT 1 IS DISTINCT FROM x.point FROM products x", "point", Relations{"products"}},
      // A relation's name in FROM names no column.
      {"SELECT 1 FROM a JOIN public.point p ON true, ONLY public.box", "point", std::nullopt},
      // A comma after the FROM clause separates no FROM items.
      {"SELECT 1 FROM products p GROUP BY p.id, public.point", "point", Relations{}},
      {"SELECT 1 FROM products p WHERE p.a = ANY (ARRAY[1, public.point])", "point", Relations{}},
      // A column, an output column or a name of the same letters elsewhere is nothing an x of
      // x.f finds; nor is a FROM item of another name, Cyrillic or long.
      {"SELECT p.width FROM products p, generate_series(1, 2) g(p)", "width",
       Relations{"products"}},
      {"SELECT p.width, b p FROM products p", "width", Relations{"products"}},
      {"SELECT \"*VALUES*\".width FROM products \"*VALUES*\"", "width", Relations{"products"}},
      {"SELECT " + tooLong + "1.width FROM products " + tooLong + "1, (SELECT 1) " + tooLong + "2",
       "width", Relations{"products"}},
      {"SELECT т.ширина FROM товары т, (SELECT 1) ширина", "ширина", Relations{"товары"}},
      // Columns a subquery or an alias surely names need no lookup: an output name, a column's
      // own name, the first query's of a set operation, an alias's column, a USING list.
      {"SELECT y.width, y.price FROM products x JOIN (SELECT width, x.id AS price FROM products x)"
       " y ON true",
       "width", std::nullopt},
      {"SELECT y.price FROM (SELECT 1 AS price UNION SELECT 2) y", "price", std::nullopt},
      {"SELECT g.n FROM generate_series(1, 2) AS g(n)", "n", std::nullopt},
      {"SELECT j.id FROM a JOIN b USING (id) AS j", "id", std::nullopt},
      {"SELECT (SELECT p.width FROM (SELECT 2 AS width) p) FROM products p", "width",
       Relations{"products"}},
      // Renamed, behind a "*", or named by the server: not known.
      {"SELECT y.width FROM (SELECT 1 AS width) y(w)", "width", Relations{}},
      {"SELECT y.width FROM (SELECT *, 1 AS width FROM products) y", "width", Relations{}},
      {"SELECT y.width FROM (SELECT (p).*, 1 AS width FROM products p) y", "width", Relations{}},
      {"SELECT y.width FROM (SELECT (p).*, 1 AS width FROM products p) y(c)", "width",
       Relations{}},
      {"SELECT y.width FROM (SELECT pg_catalog.abs(width) FROM products) y", "width", Relations{}},
      {"SELECT y.\"Width\" FROM (SELECT 1 AS width) y", "\"Width\"", Relations{}},
      // The qualifier may stand for something else: a subquery, a function, a WITH query, a
      // relation with renamed columns, or nothing.
      {"SELECT (SELECT p.width FROM (SELECT 1) p) FROM products p", "width", Relations{}},
      {"SELECT p.width FROM products p, generate_series(1, 2) p", "width", Relations{}},
      {"WITH products AS (SELECT 1) SELECT p.width FROM products p", "width", Relations{}},
      {"SELECT p.width FROM products AS p (i, w)", "width", Relations{}},
      {"SELECT p.w FROM products AS p (i, w)", "w", std::nullopt},
      {"SELECT x.width FROM products p", "width", Relations{}},
      // A name the server could read as the same: letters in another case (folded in a
      // single-byte encoding), or a long name that the parser cuts where the server may not.
      {"SELECT п.width FROM products п, (SELECT 1) П", "width", Relations{}},
      // ASCII letters fold alike everywhere: a quoted "P" is another name than p.
      {"SELECT \"P\".width FROM products \"P\", (SELECT 1) p", "width", Relations{"products"}},
      {"SELECT " + std::string(70, 'a') + ".width FROM products " + std::string(70, 'a') +
           ", (SELECT 1) " + std::string(63, 'a') + "b",
       "width", Relations{}},
      // A function in FROM without an alias goes by a name the server gives it, which the
      // statement need not spell: FROM CAST(7 AS int) goes by int4. Also where a clause word
      // (a typed literal's "with time zone") stands before it, and from a query inside.
      {"SELECT (SELECT int4.price FROM products a JOIN products b ON timestamp with time zone"
       " '2000-01-01' IS NOT NULL, CAST(a.id + 0 AS int) LIMIT 1) FROM products int4",
       "price", Relations{}},
      {"SELECT int4.width FROM products int4, CAST(7 AS int)", "width", Relations{}},
      {"SELECT (SELECT int4.width FROM CAST(7 AS int) UNION SELECT 1) FROM products int4", "width",
       Relations{}},
      {"SELECT (SELECT 1 UNION (SELECT int4.width FROM CAST(7 AS int))) FROM products int4",
       "width", Relations{}},
      // It names the item as it would name the function's value as a column: p is no such name.
      {"SELECT p.width FROM products p, generate_series(1, 2) WITH ORDINALITY", "width",
       Relations{"products"}},
      {"SELECT p.width FROM products p, ROWS FROM (generate_series(1, 2), unnest(ARRAY[1]))",
       "width", Relations{"products"}},
      {"SELECT generate_series.width FROM products generate_series, ROWS FROM (generate_series(1,"
       " 2))",
       "width", Relations{}},
      {"SELECT id.width FROM products id, (SELECT 1 AS id) s, CAST(s.id AS int)", "width",
       Relations{}},
      {"SELECT \"coalesce\".width FROM products \"coalesce\", COALESCE(1, 2)", "width",
       Relations{}},
      {"SELECT p.width FROM products p, CAST(CASE WHEN true THEN 1 END AS int)", "width",
       Relations{}},
      {"SELECT p.width FROM products p, ROWS FROM (generate_series(1, 2)) AS r(n)", "width",
       Relations{"products"}},
  };
  for (const auto& [sql, name, relations] : cases) {
    const SearchPathNames names = readNames(sql);
    const auto found = std::ranges::find(names.attributes, name, &AttributeName::name);
    if (!relations) {
      EXPECT_EQ(found, names.attributes.end()) << sql;
    } else if (found == names.attributes.end()) {
      ADD_FAILURE() << name << " not looked up in " << sql;
    } else {
      EXPECT_EQ(found->relations, *relations) << sql;
    }
  }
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
