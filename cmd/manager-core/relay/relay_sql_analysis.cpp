#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_server_tree.h"

namespace scanlume::managercore {
namespace {

// $1 the store's types among those the statement makes, $2 among those it reads, $3 whether it
// calls a JSON function. True when one of them (with its columns, elements and base types) is
// a type of the store's other than a row, an enum, an array or a domain; or has the store's
// cast to JSON, which to_json and its kin call as they run; or, among the values made, is a
// domain whose checks would run.
constexpr std::string_view kStoreTypeReachesFunction = R"(
WITH RECURSIVE types(o, made) AS (
  SELECT m.o, m.made FROM (
    SELECT pg_catalog.unnest($1::pg_catalog.oid[]) AS o, true AS made
    UNION ALL SELECT pg_catalog.unnest($2::pg_catalog.oid[]), false) m
  UNION
  SELECT part.o, s.made FROM types s
  JOIN pg_catalog.pg_type t ON t.oid = s.o
  CROSS JOIN LATERAL (
    SELECT a.atttypid FROM pg_catalog.pg_attribute a
    WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
    UNION ALL SELECT t.typelem WHERE t.typcategory = 'A' AND t.typelem <> 0
    UNION ALL SELECT t.typbasetype WHERE t.typtype = 'd') part(o)
)
SELECT EXISTS (SELECT FROM types s LEFT JOIN pg_catalog.pg_type t ON t.oid = s.o
  WHERE s.o >= 16384 AND (t.oid IS NULL
    OR NOT (t.typtype IN ('c', 'e', 'd') OR (t.typcategory = 'A' AND t.typelem <> 0))
    OR ($3::pg_catalog.bool AND EXISTS (SELECT FROM pg_catalog.pg_cast k
      WHERE k.castsource = s.o AND k.castmethod = 'f'
      AND k.casttarget IN ('pg_catalog.json'::pg_catalog.regtype,
                           'pg_catalog.jsonb'::pg_catalog.regtype)))
    OR (s.made AND t.typtype = 'd'
      AND EXISTS (SELECT FROM pg_catalog.pg_constraint d WHERE d.contypid = s.o))))
  AS reaches)";

constexpr std::string_view kViewName = "pg_temp.scanlume_relay_check";

struct AnalysedTree {
  std::string tree;
  std::string serverVersion;
};

// Begins the transaction and gives the server's analysed tree of the statement, from a
// temporary view that is gone again when this returns (the statement must not find it when it
// runs; the session's own temporary schema holds nothing else of that name), with the
// transaction read-only.
Result<AnalysedTree> analysedTree(pgwire::Conn& conn, std::string_view sql) {
  // One exchange: the transaction, the view, its tree, the view undone and the transaction
  // read-only from then on. The line breaks keep a closing comment of the statement from taking
  // the wrapping's end; the outer select list makes the statement's output names no matter.
  // Rolling back to the savepoint undoes the view more cheaply than dropping it.
  Result<std::vector<pgwire::Row>> tree =
      conn.QueryRows(fmt::format("BEGIN READ WRITE;\n"
                                 "SAVEPOINT relay_check;\n"
                                 "CREATE TEMP VIEW {0} AS SELECT 1 FROM (\n{1}\n) q;\n"
                                 "SELECT r.ev_action::pg_catalog.text AS tree,"
                                 " pg_catalog.current_setting('server_version') AS version"
                                 " FROM pg_catalog.pg_rewrite r"
                                 " WHERE r.ev_class = '{0}'::pg_catalog.regclass;\n"
                                 "ROLLBACK TO SAVEPOINT relay_check;\n"
                                 "SET TRANSACTION READ ONLY",
                                 kViewName, sql),
                     1);
  if (!tree) {
    // Only a failed view is worth the question whether the role may make one at all; any other
    // failure is the statement's own (or the connection's) and comes back as it is. A message
    // cut off past its size leaves the connection unfit for a further question.
    if (tree.error().is(ErrorKind::tooLarge)) return fail(tree.error());
    Result<std::vector<pgwire::Row>> temp = conn.QueryRows(
        "ROLLBACK;\n"
        "SELECT pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMP') AS temp",
        1);
    if (temp && !temp->empty() && temp->front().contains("temp") &&
        temp->front().at("temp") == "f") {
      return fail("the relay's check needs the TEMP privilege on the store's database");
    }
    return fail(tree.error());
  }
  if (tree->empty()) return fail("relay check: the view's rule is missing");
  return AnalysedTree{.tree = std::move(tree->front().at("tree")),
                      .serverVersion = std::move(tree->front().at("version"))};
}

}  // namespace

Result<void> checkServerAnalysis(pgwire::Conn& conn, std::string_view sql,
                                 const RelayBuiltins& builtins) {
  const Error refused("relay_read_only_violation", ErrorKind::forbidden);
  Result<AnalysedTree> tree = analysedTree(conn, sql);
  if (!tree) return fail(tree.error());
  const std::optional<ServerTreeReach> reach = readServerTree(tree->tree);
  if (!reach) return fail(refused);
  // Operators and the functions the server calls on its own behalf are PostgreSQL's own, or
  // the store's.
  const auto stores = [](const std::vector<std::uint32_t>& ids) {
    return std::ranges::any_of(ids, [](std::uint32_t id) { return id >= kFirstStoreObjectId; });
  };
  if (stores(reach->operators) || stores(reach->supportFunctions)) return fail(refused);
  Result<BuiltinCallsVerdict> listed = builtins.judge(conn, tree->serverVersion, *reach);
  if (!listed) return fail(listed.error());
  if (!listed->listed) return fail(refused);
  // Only the store's own types can bring the store's functions along.
  std::vector<std::uint32_t> made;
  std::vector<std::uint32_t> read;
  std::ranges::copy_if(reach->madeTypes, std::back_inserter(made),
                       [](std::uint32_t id) { return id >= kFirstStoreObjectId; });
  std::ranges::copy_if(reach->readTypes, std::back_inserter(read),
                       [](std::uint32_t id) { return id >= kFirstStoreObjectId; });
  if (made.empty() && read.empty()) return {};
  const std::array<std::string, 3> types = {textArrayLiteral(made), textArrayLiteral(read),
                                            listed->json ? "t" : "f"};
  Result<std::optional<pgwire::Row>> verdict =
      conn.QueryRowParams(kStoreTypeReachesFunction, types);
  if (!verdict) return fail(verdict.error());
  if (!*verdict || (*verdict)->at("reaches") != "f") return fail(refused);
  return {};
}

}  // namespace scanlume::managercore
