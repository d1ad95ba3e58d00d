#include "cmd/manager-core/relay/relay_sql_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_node_display.h"
#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "cmd/manager-core/relay/relay_sql_store_code.h"

namespace scanlume::managercore {
namespace {

// The server's analysed tree of a statement the reader takes at the most: a 256 KiB statement
// of 100,000 list items makes one of 15 MB.
constexpr std::size_t kTreeMaxBytes = std::size_t{32} << 20;

// The check's own statements, parsed while the server sends no trees: a run of a prepared
// statement parses nothing, so it writes no tree to the store's log and leaves the job's
// unnamed statement and portal alone. The server's trees are on for the job's Parse and Bind
// only; the second statement says how the settings stood after the Parse, then turns them off.
constexpr std::string_view kTreesOn = "scanlume_trees_on";
constexpr std::string_view kTreesOnSQL =
    "SELECT pg_catalog.set_config('debug_print_parse', 'on', true) AS parse";
constexpr std::string_view kTreesOff = "scanlume_trees_off";
constexpr std::string_view kTreesOffSQL =
    "SELECT s.parse, s.messages, s.pretty,"
    " pg_catalog.set_config('debug_print_parse', 'off', true) AS off FROM"
    " (SELECT pg_catalog.current_setting('debug_print_parse') AS parse,"
    " pg_catalog.current_setting('client_min_messages') AS messages,"
    " pg_catalog.current_setting('debug_pretty_print') AS pretty OFFSET 0) s";

struct Begun {
  std::string serverVersion;
  DisplayUnits units = DisplayUnits::bytes;
};

struct AnalysedTree {
  std::string tree;
  std::string serverVersion;
  pgwire::ParsedStatement described;
};

Error refusal(std::string_view why) {
  return Error(fmt::format("relay_read_only_violation: {}", why), ErrorKind::forbidden);
}

// A notice of the server's own display routine (its debug_print_parse and the like, not a
// message a function raises).
bool isDisplayedTree(std::string_view notice) {
  return pgwire::noticeField(notice, 'V') == "LOG" &&
         pgwire::noticeField(notice, 'R') == "elog_node_display";
}

bool isAnalysedTree(std::string_view notice) {
  return isDisplayedTree(notice) && pgwire::noticeField(notice, 'M') == "parse tree:";
}

// Begins the job's transaction, read-only from its start, with the server's trees off and its
// log messages sent to the check; prepares the check's own statements.
Result<Begun> begin(pgwire::Conn& conn) {
  Result<std::vector<pgwire::Row>> begun = conn.QueryRows(
      "BEGIN READ ONLY;"
      " SET LOCAL debug_print_parse = off;"
      " SET LOCAL debug_pretty_print = off;"
      " SET LOCAL client_min_messages = log;"
      " SELECT pg_catalog.current_setting('server_version') AS version,"
      " pg_catalog.current_setting('server_encoding') AS encoding",
      1);
  if (!begun) return fail(begun.error());
  if (begun->empty()) return fail("relay check: the server named no version");
  if (Result<void> on = conn.Prepare(kTreesOn, kTreesOnSQL); !on) return fail(on.error());
  if (Result<void> off = conn.Prepare(kTreesOff, kTreesOffSQL); !off) return fail(off.error());
  pgwire::Row& row = begun->front();
  // The session's text is UTF-8: the server's own text reaches it unchanged only from these.
  const bool sameBytes = row["encoding"] == "UTF8" || row["encoding"] == "SQL_ASCII";
  return Begun{.serverVersion = std::move(row["version"]),
               .units = sameBytes ? DisplayUnits::bytes : DisplayUnits::characters};
}

Result<void> treesOn(pgwire::Conn& conn) {
  Result<std::optional<pgwire::Row>> on = conn.QueryPreparedRow(kTreesOn);
  if (!on) return fail(on.error());
  return {};
}

// Turns the trees off; true when the settings stood as the check had set them.
Result<bool> treesOff(pgwire::Conn& conn) {
  Result<std::optional<pgwire::Row>> settings = conn.QueryPreparedRow(kTreesOff);
  if (!settings) return fail(settings.error());
  if (!*settings) return false;
  const pgwire::Row& row = **settings;
  const auto is = [&row](std::string_view name, std::string_view value) {
    const auto found = row.find(name);
    return found != row.end() && found->second == value;
  };
  return is("parse", "on") && is("messages", "log") && is("pretty", "off");
}

// The one tree the server's display routine sent during the Parse, as the server wrote it.
// Store code that runs while the server analyses the statement (a domain's check of a typed
// constant, an SQL function's body analysed by the same routine) may print trees of its own or
// change the settings, but only before the statement's own tree is printed, which comes last.
Result<std::string> statementTree(const std::vector<std::string>& notices, bool settingsKept,
                                  DisplayUnits units) {
  if (!settingsKept) {
    return fail(
        refusal("the server's settings for its trees changed while it analysed the statement"));
  }
  std::optional<std::string_view> display;
  for (const std::string& notice : notices) {
    if (!isDisplayedTree(notice)) continue;
    if (display || !isAnalysedTree(notice)) {
      return fail(refusal("the server displayed more than one tree as it analysed the statement"));
    }
    display = pgwire::noticeField(notice, 'D');
  }
  if (!display) return fail(refusal("the server sent no analysed tree of the statement"));
  std::optional<std::string> tree = nodeTextOfDisplay(*display, units);
  if (!tree) {
    return fail(
        refusal("the server's display of its tree does not break again into the same lines"));
  }
  return std::move(*tree);
}

// Has the server analyse the statement as the unnamed prepared statement of the extended
// protocol, and describe it: the server binds its names, sends its analysed tree as a notice,
// and plans and runs nothing. A second command is the server's own refusal.
Result<AnalysedTree> analysedTree(pgwire::Conn& conn, std::string_view sql) {
  Result<Begun> begun = begin(conn);
  if (!begun) return fail(begun.error());
  if (Result<void> on = treesOn(conn); !on) return fail(on.error());
  // A tree the process has no memory left to take in is refused; the connection, left in the
  // middle of the answer, is then only fit to be closed.
  try {
    Result<pgwire::ParsedStatement> parsed = conn.ParseUnnamed(sql, kTreeMaxBytes);
    if (!parsed && parsed.error().is(ErrorKind::tooLarge)) {
      return fail(refusal(fmt::format("the server's analysed tree of the statement passes {} bytes",
                                      kTreeMaxBytes)));
    }
    if (!parsed) return fail(parsed.error());
    Result<bool> settingsKept = treesOff(conn);
    if (!settingsKept) return fail(settingsKept.error());
    Result<std::string> tree = statementTree(parsed->notices, *settingsKept, begun->units);
    if (!tree) return fail(tree.error());
    return AnalysedTree{.tree = std::move(*tree),
                        .serverVersion = std::move(begun->serverVersion),
                        .described = std::move(*parsed)};
  } catch (const std::bad_alloc&) {
    return fail(refusal("no memory is left to read the server's analysed tree of the statement"));
  }
}

// The tree is the one of the statement sent: its top query stands at the start of the text and
// runs to its end, and its result columns are those the server describes for the statement.
bool isStatementsOwn(const ServerTreeStatement& tree, std::string_view sql,
                     const pgwire::ParsedStatement& described) {
  const bool wholeText = tree.location == 0 &&
                         (tree.length == 0 || tree.length == static_cast<std::int64_t>(sql.size()));
  if (!wholeText || !described.parameterTypes.empty() || !described.columnNames ||
      described.columnNames->size() != tree.columns.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tree.columns.size(); ++i) {
    const ServerTreeColumn& column = tree.columns[i];
    if ((*described.columnNames)[i] != column.name ||
        (column.type && *column.type != described.columnTypes[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> checkServerAnalysis(pgwire::Conn& conn, std::string_view sql,
                                 const RelayBuiltins& builtins) {
  const Error refused("relay_read_only_violation", ErrorKind::forbidden);
  Result<AnalysedTree> tree = analysedTree(conn, sql);
  if (!tree) return fail(tree.error());
  const std::optional<ServerTreeReach> reach = readServerTree(tree->tree);
  if (!reach) return fail(refused);
  if (!isStatementsOwn(reach->statement, sql, tree->described)) {
    return fail(refusal("the analysed tree is not the statement's own"));
  }
  Result<BuiltinCallsVerdict> calls = builtins.judge(conn, tree->serverVersion, *reach);
  if (!calls) return fail(calls.error());
  if (!calls->listed) return fail(refused);
  Result<bool> storeCode = reachesStoreCode(conn, *reach, *calls);
  if (!storeCode) return fail(storeCode.error());
  if (*storeCode) return fail(refused);
  return {};
}

Error analysedAgainError() {
  return Error("the server analysed the statement again as it bound it");
}

Result<bool> bindAnalysedStatement(pgwire::Conn& conn) {
  // A bind the catalog has not changed under writes no tree: the trees are on so that one that
  // analyses the statement again shows it.
  if (Result<void> on = treesOn(conn); !on) return fail(on.error());
  Result<std::vector<std::string>> notices = conn.BindUnnamed(kTreeMaxBytes);
  if (!notices && notices.error().is(ErrorKind::tooLarge)) return fail(analysedAgainError());
  if (!notices) return fail(notices.error());
  if (std::ranges::any_of(*notices, isDisplayedTree)) {
    // What runs would no longer be what was checked: the portal is never executed.
    if (Result<void> synced = conn.Sync(); !synced) return fail(synced.error());
    return false;
  }
  // Functions of SQL that the statement runs would have their bodies' trees written too.
  Result<bool> off = treesOff(conn);
  if (!off) return fail(off.error());
  return true;
}

}  // namespace scanlume::managercore
