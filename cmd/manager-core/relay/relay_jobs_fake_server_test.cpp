// Relay jobs against a scripted PostgreSQL server on loopback, for what a real one does only by
// chance: analysing a statement again as it binds it, and trees the check must not take.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/relay/relay_sql_node_display.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/pgwire/fake_server.h"
#include "internal/pgwire/messages.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::managercore {
namespace {

using pgwire::fake::cstr;
using pgwire::fake::dataRow;
using pgwire::fake::int16Bytes;
using pgwire::fake::int32Bytes;
using pgwire::fake::Peer;
using pgwire::fake::rowDescription;
using testing::replaced;

// PostgreSQL 15's analysed tree of SELECT 'a' AS one.
constexpr std::string_view kTree =
    "{QUERY :commandType 1 :querySource 0 :canSetTag true :utilityStmt <> :resultRelation 0 "
    ":hasAggs false :hasWindowFuncs false :hasTargetSRFs false :hasSubLinks false "
    ":hasDistinctOn false :hasRecursive false :hasModifyingCTE false :hasForUpdate false "
    ":hasRowSecurity false :isReturn false :cteList <> :rtable <> :jointree {FROMEXPR "
    ":fromlist <> :quals <>} :targetList ({TARGETENTRY :expr {CONST :consttype 25 "
    ":consttypmod -1 :constcollid 100 :constlen -1 :constbyval false :constisnull false "
    ":location 7 :constvalue 5 [ 20 0 0 0 97 ]} :resno 1 :resname one :ressortgroupref 0 "
    ":resorigtbl 0 :resorigcol 0 :resjunk false}) :override 0 :onConflict <> :returningList <> "
    ":groupClause <> :groupDistinct false :groupingSets <> :havingQual <> :windowClause <> "
    ":distinctClause <> :sortClause <> :limitOffset <> :limitCount <> :limitOption 0 "
    ":rowMarks <> :setOperations <> :constraintDeps <> :withCheckOptions <> "
    ":mergeActionList <> :mergeUseOuterJoin false :stmt_location 0 :stmt_len 0}";

// The server's display of a tree, as debug_print_parse sends it.
std::string treeNotice(std::string_view tree) {
  return cstr("SLOG") + cstr("VLOG") + cstr("C00000") + cstr("Mparse tree:") +
         cstr("D" + displayedNodeText(tree, DisplayUnits::bytes)) + cstr("Relog_node_display") +
         std::string(1, '\0');
}

// What the server answers for each statement the job's check and the job run.
struct StatementAnswer {
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> row;
};

StatementAnswer answerFor(const std::string& statement, const std::string& sql) {
  if (statement == "scanlume_trees_on") return {{"parse"}, {"on"}};
  if (statement == "scanlume_trees_off")
    return {{"parse", "messages", "pretty", "off"}, {"on", "log", "off", "off"}};
  // The catalog questions: no built-in listed (the tree calls none), no store code reached.
  if (statement == "scanlume_params") {
    return {{"listed", "json", "casts", "maybe", "reaches"}, {"{}", "{}", "{}", "f", "f"}};
  }
  if (statement.empty() && sql.starts_with("SELECT 'a'")) return {{"one"}, {"a"}};
  return {};
}

// A server that analyses the job's statement again at its first `analysedAgain` binds; the
// simple queries it was sent go to `queries`.
void serveJob(Peer& peer, int analysedAgain, std::string_view tree,
              std::vector<std::string>& queries) {
  peer.readStartup();
  peer.sendAuth(0);
  peer.sendReady();
  std::map<std::string, std::string> statements;
  std::map<std::string, std::string> portals;
  int jobBinds = 0;
  const auto cString = [](std::string_view& body) {
    const std::string text(body.substr(0, body.find('\0')));
    body.remove_prefix(std::min(body.size(), text.size() + 1));
    return text;
  };
  for (;;) {
    auto [type, message] = peer.read();
    std::string_view body = message;
    switch (type) {
      case 0:
      case 'X':
        return;
      case 'Q': {
        const std::string sql = cString(body);
        queries.push_back(sql);
        if (sql.starts_with("BEGIN")) {
          peer.send('T', rowDescription({"version", "encoding"}));
          peer.send('D', dataRow({"15.6", "UTF8"}));
        }
        peer.send('C', cstr("OK"));
        peer.sendReady();
        break;
      }
      case 'P': {
        const std::string name = cString(body);
        statements[name] = cString(body);
        if (name.empty()) peer.send('N', treeNotice(tree));
        peer.send('1', "");
        break;
      }
      case 'B': {
        const std::string portal = cString(body);
        const std::string statement = cString(body);
        portals[portal] = statement;
        if (statement.empty() && ++jobBinds <= analysedAgain) peer.send('N', treeNotice(tree));
        peer.send('2', "");
        break;
      }
      case 'D': {
        const char kind = body.empty() ? 'S' : body.front();
        body.remove_prefix(1);
        const std::string name = cString(body);
        const std::string statement = kind == 'S' ? name : portals[name];
        if (kind == 'S') peer.send('t', int16Bytes(0));
        peer.send('T', rowDescription(answerFor(statement, statements[statement]).columns));
        break;
      }
      case 'E': {
        const std::string statement = portals[cString(body)];
        const StatementAnswer answer = answerFor(statement, statements[statement]);
        if (!answer.row.empty()) peer.send('D', dataRow(answer.row));
        peer.send('C', cstr("SELECT 1"));
        break;
      }
      case 'C':
        peer.send('3', "");
        break;
      case 'S':
        peer.sendReady();
        break;
      default:
        break;
    }
  }
}

class FakeServerJobs : public testing::RelayTest {
 protected:
  // No real server: the scripted one is named per job.
  Result<testpg::Server> testServer() override { return testpg::Server{}; }

  // The job's outcome against a server that analyses the statement again at its first
  // `analysedAgain` binds and sends `tree` for it; the simple queries it was sent.
  std::string outcome(int analysedAgain, std::string_view tree = kTree) {
    std::vector<std::string> queries;
    pgwire::fake::FakeServer server(
        [&](Peer& peer) { serveJob(peer, analysedAgain, tree, queries); });
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.source_connection_mode = "pg";
    config.pg_host = "127.0.0.1";
    config.pg_port = server.port();
    config.pg_database = "store";
    config.pg_user = "relay";
    EXPECT_TRUE(configStore_.save(config));
    const Result<json::Array> rows =
        runRelayJob(context(), {.id = "job-1",
                                .type = "pg_query",
                                .protocol = "pg_query_v1",
                                .payload = testing::parsedJSON(R"({"sql":"SELECT 'a' AS one"})")});
    server.wait();
    queries_ = std::move(queries);
    return rows ? json::write(json::Value(*rows)) : "error " + rows.error().message;
  }

  std::size_t rollbacks() const {
    return static_cast<std::size_t>(std::ranges::count(queries_, std::string("ROLLBACK")));
  }

  std::vector<std::string> queries_;
};

// A statement the server analyses again as it binds it is rolled back and checked afresh: once
// is no matter, at each of three binds the job ends with what the server did, and nothing
// unchecked runs.
TEST_F(FakeServerJobs, AStatementAnalysedAgainAtBindIsCheckedAgainUpToThreeTimes) {
  EXPECT_EQ(outcome(0), R"([{"one":"a"}])");
  EXPECT_EQ(rollbacks(), 1u);
  EXPECT_EQ(outcome(1), R"([{"one":"a"}])");
  EXPECT_EQ(rollbacks(), 2u);
  EXPECT_EQ(outcome(2), R"([{"one":"a"}])");
  EXPECT_EQ(rollbacks(), 3u);
  EXPECT_EQ(outcome(3),
            "error relay pg query: the server analysed the statement again as it bound it");
  EXPECT_EQ(rollbacks(), 2u);
}

// A tree the server would not write is refused in the job too: fields out of their order, a
// node the reader does not know, a column other than the statement's.
TEST_F(FakeServerJobs, ATreeTheServerWouldNotWriteIsRefused) {
  EXPECT_EQ(outcome(0, replaced(kTree, ":resno 1 :resname one", ":resname one :resno 1")),
            "error relay_read_only_violation");
  EXPECT_EQ(outcome(0, replaced(kTree, ":rtable <>", ":rtable ({XMLEXPR :op 0})")),
            "error relay_read_only_violation");
  EXPECT_EQ(outcome(0, replaced(kTree, ":resname one", ":resname two")),
            "error relay_read_only_violation: the analysed tree is not the statement's own");
  EXPECT_EQ(outcome(0, replaced(kTree, ":stmt_location 0", ":stmt_location 4")),
            "error relay_read_only_violation: the analysed tree is not the statement's own");
}

}  // namespace
}  // namespace scanlume::managercore
