#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_calls.h"
#include "cmd/manager-core/relay/relay_sql_server_tree.h"

namespace scanlume::managercore {
namespace {

// $1 calls, $2 casts, $3 support functions, $4 operators, $5 types made, $6 types read, $7 the
// listed names. True when one of them reaches a function the statement may not call: a call
// off the list or outside pg_catalog; a cast, a support function or an operator that initdb did
// not make; a type of the store's own (its parts, elements and base types included) other than
// a row, an enum, an array or a domain of allowed types, or, where the statement calls a JSON
// function, one the server turns into JSON by a function of the store's (to_json and its kin
// look that cast up when they run), or, among the values made, a domain whose checks would run.
constexpr std::string_view kReachesUnlisted = R"(
WITH RECURSIVE types(o, made) AS (
  SELECT m.o, m.made FROM (
    SELECT pg_catalog.unnest($5::pg_catalog.oid[]) AS o, true AS made
    UNION ALL SELECT pg_catalog.unnest($6::pg_catalog.oid[]), false) m
  UNION
  SELECT part.o, s.made FROM types s
  JOIN pg_catalog.pg_type t ON t.oid = s.o
  CROSS JOIN LATERAL (
    SELECT a.atttypid FROM pg_catalog.pg_attribute a
    WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
    UNION ALL SELECT t.typelem WHERE t.typcategory = 'A' AND t.typelem <> 0
    UNION ALL SELECT t.typbasetype WHERE t.typtype = 'd') part(o)
)
SELECT
  EXISTS (SELECT FROM pg_catalog.unnest($1::pg_catalog.oid[]) c(o)
    WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_proc p WHERE p.oid = c.o
      AND p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace
      AND p.proname = ANY ($7::pg_catalog.name[])))
  OR EXISTS (SELECT FROM pg_catalog.unnest($2::pg_catalog.oid[]) c(o)
    WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_cast k WHERE k.castfunc = c.o
      AND k.oid < 16384))
  OR EXISTS (SELECT FROM pg_catalog.unnest($3::pg_catalog.oid[]) c(o) WHERE c.o >= 16384)
  OR EXISTS (SELECT FROM pg_catalog.unnest($4::pg_catalog.oid[]) c(o) WHERE c.o >= 16384)
  OR EXISTS (SELECT FROM types s LEFT JOIN pg_catalog.pg_type t ON t.oid = s.o
    WHERE s.o >= 16384 AND (t.oid IS NULL
      OR NOT (t.typtype IN ('c', 'e', 'd') OR (t.typcategory = 'A' AND t.typelem <> 0))
      OR (EXISTS (SELECT FROM pg_catalog.pg_cast k WHERE k.castsource = s.o
          AND k.castmethod = 'f'
          AND k.casttarget IN ('pg_catalog.json'::pg_catalog.regtype,
                               'pg_catalog.jsonb'::pg_catalog.regtype))
        AND EXISTS (SELECT FROM pg_catalog.unnest($1::pg_catalog.oid[]) c(o)
          JOIN pg_catalog.pg_proc p ON p.oid = c.o WHERE p.proname OPERATOR(pg_catalog.~~) '%json%'))
      OR (s.made AND t.typtype = 'd'
        AND EXISTS (SELECT FROM pg_catalog.pg_constraint d WHERE d.contypid = s.o))))
  AS reaches)";

template <class Items>
std::string arrayLiteral(const Items& items) {
  std::string literal = "{";
  for (const auto& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += fmt::format("\"{}\"", item);
  }
  return literal + "}";
}

std::string viewName() {
  std::random_device random;
  return fmt::format("scanlume_relay_check_{:08x}{:08x}", random(), random());
}

// The server's analysed tree of the statement, from a temporary view that is gone again when
// this returns: the statement must not find it when it runs.
Result<std::string> analysedTree(pgwire::Conn& conn, std::string_view sql) {
  Result<std::vector<pgwire::Row>> temp = conn.QueryRows(
      "SELECT pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMP') AS temp",
      1);
  if (!temp) return fail(temp.error());
  if (temp->empty() || temp->front().at("temp") != "t") {
    return fail("the relay's check needs the TEMP privilege on the store's database");
  }
  const std::string view = "pg_temp." + viewName();
  // One exchange: the view, its tree, and the view dropped. The line breaks keep a closing
  // comment of the statement from taking the wrapping's end; the outer select list makes the
  // statement's output names no matter.
  Result<std::vector<pgwire::Row>> tree = conn.QueryRows(
      fmt::format("CREATE TEMP VIEW {0} AS SELECT 1 FROM (\n{1}\n) q;\n"
                  "SELECT r.ev_action::pg_catalog.text AS tree FROM pg_catalog.pg_rewrite r"
                  " WHERE r.ev_class = '{0}'::pg_catalog.regclass;\n"
                  "DROP VIEW {0}",
                  view, sql),
      1);
  if (!tree) return fail(tree.error());
  if (tree->empty()) return fail("relay check: the view's rule is missing");
  return std::move(tree->front().at("tree"));
}

}  // namespace

Result<void> checkServerAnalysis(pgwire::Conn& conn, std::string_view sql) {
  const Error refused("relay_read_only_violation", ErrorKind::forbidden);
  Result<std::string> tree = analysedTree(conn, sql);
  if (!tree) return fail(tree.error());
  const std::optional<ServerTreeReach> reach = readServerTree(*tree);
  if (!reach) return fail(refused);
  const std::array<std::string, 7> params = {
      arrayLiteral(reach->calls),     arrayLiteral(reach->casts),
      arrayLiteral(reach->supportFunctions), arrayLiteral(reach->operators),
      arrayLiteral(reach->madeTypes), arrayLiteral(reach->readTypes),
      arrayLiteral(relayAllowedFunctions())};
  Result<std::optional<pgwire::Row>> verdict = conn.QueryRowParams(kReachesUnlisted, params);
  if (!verdict) return fail(verdict.error());
  if (!*verdict || (*verdict)->at("reaches") != "f") return fail(refused);
  return {};
}

}  // namespace scanlume::managercore
