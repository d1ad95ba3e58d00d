#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <optional>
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

// The server's analysed tree of a statement the reader takes at the most: a 256 KiB statement
// of 100,000 list items makes one of 15 MB.
constexpr std::size_t kTreeMaxBytes = std::size_t{32} << 20;

struct AnalysedTree {
  std::string tree;
  std::string serverVersion;
};

Error refusal(std::string_view why) {
  return Error(fmt::format("relay_read_only_violation: {}", why), ErrorKind::forbidden);
}

// The notice in which the server itself (its debug_print_parse, not a message a function
// raises) sends the analysed tree of a statement.
bool isAnalysedTree(std::string_view notice) {
  return pgwire::noticeField(notice, 'V') == "LOG" &&
         pgwire::noticeField(notice, 'M') == "parse tree:" &&
         pgwire::noticeField(notice, 'R') == "elog_node_display";
}

// Begins the job's transaction, read-only from its start, and has the server analyse the
// statement as the unnamed prepared statement of the extended protocol: the server binds its
// names, sends its analysed tree as a notice, and plans and runs nothing. A second command is
// the server's own refusal.
Result<AnalysedTree> analysedTree(pgwire::Conn& conn, std::string_view sql) {
  Result<std::vector<pgwire::Row>> begun =
      conn.QueryRows("BEGIN READ ONLY;"
                     " SET LOCAL debug_print_parse = on;"
                     " SET LOCAL debug_pretty_print = off;"
                     " SET LOCAL client_min_messages = log;"
                     " SELECT pg_catalog.current_setting('server_version') AS version",
                     1);
  if (!begun) return fail(begun.error());
  if (begun->empty()) return fail("relay check: the server named no version");
  // A tree the process has no memory left to take in is refused; the connection, left in the
  // middle of the answer, is then only fit to be closed.
  try {
    Result<std::vector<std::string>> notices = conn.ParseUnnamed(sql, kTreeMaxBytes);
    if (!notices && notices.error().is(ErrorKind::tooLarge)) {
      return fail(refusal(fmt::format("the server's analysed tree of the statement passes {} bytes",
                                      kTreeMaxBytes)));
    }
    if (!notices) return fail(notices.error());
    std::optional<std::string_view> tree;
    for (const std::string& notice : *notices) {
      if (!isAnalysedTree(notice)) continue;
      if (tree) return fail(refusal("the server analysed the statement more than once"));
      tree = pgwire::noticeField(notice, 'D');
    }
    if (!tree) return fail(refusal("the server sent no analysed tree of the statement"));
    return AnalysedTree{.tree = std::string(*tree),
                        .serverVersion = std::move(begun->front()["version"])};
  } catch (const std::bad_alloc&) {
    return fail(refusal("no memory is left to read the server's analysed tree of the statement"));
  }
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

Result<void> bindAnalysedStatement(pgwire::Conn& conn) {
  Result<std::vector<std::string>> notices = conn.BindUnnamed(kTreeMaxBytes);
  if (!notices && notices.error().is(ErrorKind::tooLarge)) {
    return fail(refusal("the server analysed the statement again as it bound it"));
  }
  if (!notices) return fail(notices.error());
  if (std::ranges::any_of(*notices, isAnalysedTree)) {
    // What runs would no longer be what was checked: the portal is never executed.
    if (Result<void> synced = conn.Sync(); !synced) return fail(synced.error());
    return fail(refusal("the server analysed the statement again as it bound it"));
  }
  return {};
}

}  // namespace scanlume::managercore
