#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "cmd/manager-core/relay/relay_sql_store_code.h"

namespace scanlume::managercore {
namespace {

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
  Result<std::vector<pgwire::Row>> begun = conn.QueryRows(
      "BEGIN READ ONLY;"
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
  Result<BuiltinCallsVerdict> calls = builtins.judge(conn, tree->serverVersion, *reach);
  if (!calls) return fail(calls.error());
  if (!calls->listed) return fail(refused);
  Result<bool> storeCode = reachesStoreCode(conn, *reach, *calls);
  if (!storeCode) return fail(storeCode.error());
  if (*storeCode) return fail(refused);
  return {};
}

Error analysedAgainRefusal() {
  return refusal("the server analysed the statement again as it bound it");
}

Result<bool> bindAnalysedStatement(pgwire::Conn& conn) {
  Result<std::vector<std::string>> notices = conn.BindUnnamed(kTreeMaxBytes);
  if (!notices && notices.error().is(ErrorKind::tooLarge)) return fail(analysedAgainRefusal());
  if (!notices) return fail(notices.error());
  if (std::ranges::any_of(*notices, isAnalysedTree)) {
    // What runs would no longer be what was checked: the portal is never executed.
    if (Result<void> synced = conn.Sync(); !synced) return fail(synced.error());
    return false;
  }
  return true;
}

}  // namespace scanlume::managercore
