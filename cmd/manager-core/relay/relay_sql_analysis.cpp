#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "cmd/manager-core/relay/relay_sql_store_code.h"

namespace scanlume::managercore {
namespace {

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
  Result<BuiltinCallsVerdict> calls = builtins.judge(conn, tree->serverVersion, *reach);
  if (!calls) return fail(calls.error());
  if (!calls->listed) return fail(refused);
  Result<bool> storeCode = reachesStoreCode(conn, *reach, *calls);
  if (!storeCode) return fail(storeCode.error());
  if (*storeCode) return fail(refused);
  return {};
}

}  // namespace scanlume::managercore
