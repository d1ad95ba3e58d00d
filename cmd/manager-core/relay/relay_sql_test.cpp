// The read-only guard and the argument binder of relay SQL: text in, text or code out.

#include "cmd/manager-core/relay/relay_sql.h"

#include <gtest/gtest.h>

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
      {"SELECT 1 FROM t FOR UPDATE", "error relay_read_only_violation"},
      // Functions whose effects outlive a rolled-back read-only transaction, or reach the
      // server's files and other sessions, whatever the case or schema they are written in.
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
