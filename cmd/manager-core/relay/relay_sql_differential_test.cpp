// The relay's SQL check judged by the server itself: statements built at random from a seed run
// through the relay's job path on a store whose every callable name is a column and a function
// that raises. What the check lets through must call nothing but the allowed functions; what it
// refuses must call something else, unless it has a form docs/relay-check.md lists as refused.
//
// scripts/fuzz runs this longer with a random seed: SCANLUME_RELAY_GEN_SEED and
// SCANLUME_RELAY_GEN_COUNT (statements per database) replace the fixed ones.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/relay/relay_sql.h"
#include "cmd/manager-core/relay/relay_sql_calls.h"
#include "testing/relaysql/statement_generator.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

using testing::GeneratedStatement;
using testing::parsedJSON;
using testing::StatementGenerator;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fixed) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fixed;
}

bool isNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameByte(char c) {
  return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

// One name at `i`, quoted or not; `quoted` tells which.
std::string readName(std::string_view plan, size_t& i, bool& quoted) {
  std::string name;
  quoted = plan[i] == '"';
  if (!quoted) {
    while (i < plan.size() && isNameByte(plan[i])) name += plan[i++];
    return name;
  }
  for (++i; i < plan.size(); ++i) {
    if (plan[i] == '"' && i + 1 < plan.size() && plan[i + 1] == '"') {
      name += '"';
      ++i;
    } else if (plan[i] == '"') {
      ++i;
      break;
    } else {
      name += plan[i];
    }
  }
  return name;
}

// Past the type of a cast ("::numeric(4,2)", "::timestamp with time zone", "::text[]").
size_t pastType(std::string_view plan, size_t i) {
  bool quoted = false;
  if (i < plan.size() && (isNameStart(plan[i]) || plan[i] == '"')) readName(plan, i, quoted);
  for (;;) {
    bool more = false;
    for (std::string_view word : {" varying", " precision", " with", " without", " time", " zone"}) {
      if (plan.substr(i, word.size()) == word &&
          (i + word.size() == plan.size() || !isNameByte(plan[i + word.size()]))) {
        i += word.size();
        more = true;
      }
    }
    if (i < plan.size() && plan[i] == '(') {
      i = plan.find(')', i);
      i = i == std::string_view::npos ? plan.size() : i + 1;
      more = true;
    }
    if (plan.substr(i, 2) == "[]") {
      i += 2;
      more = true;
    }
    if (!more) return i;
  }
}

// The functions an EXPLAIN (VERBOSE) plan calls that are not on the relay's list. The plan
// writes a call as its name, schema-qualified or quoted where needed, and "("; the SQL forms
// (EXTRACT, COALESCE, ROW ...) in capitals; casts as "::type" (of which a cast to the store's
// domain calls its check).
std::vector<std::string> unlistedCalls(std::string_view plan) {
  std::vector<std::string> found;
  size_t i = 0;
  while (i < plan.size()) {
    if (plan[i] == '\'') {
      for (++i; i < plan.size(); ++i) {
        if (plan[i] == '\'' && i + 1 < plan.size() && plan[i + 1] == '\'') {
          ++i;
        } else if (plan[i] == '\'') {
          break;
        }
      }
      ++i;
    } else if (plan.substr(i, 2) == "::") {
      // A cast to the store's domain runs its check, a store function.
      const size_t type = i + 2;
      i = pastType(plan, type);
      if (plan.substr(type, i - type) == "dint") found.push_back("dint_check");
    } else if (isNameStart(plan[i]) || plan[i] == '"') {
      bool quoted = false;
      std::string name = readName(plan, i, quoted);
      while (i + 1 < plan.size() && plan[i] == '.' && (isNameStart(plan[i + 1]) || plan[i + 1] == '"')) {
        name = readName(plan, ++i, quoted);
      }
      const bool syntax = !quoted && std::ranges::none_of(name, [](char c) { return std::islower(static_cast<unsigned char>(c)); });
      if (i < plan.size() && plan[i] == '(' && !syntax &&
          !std::ranges::binary_search(relayAllowedFunctions(), std::string_view(name))) {
        found.push_back(name);
      }
    } else {
      ++i;
    }
  }
  return found;
}

// What the server does with a statement on its own: the functions outside the list its plan
// calls, or a store function's raise when it runs, or nothing but its rows.
struct ServerVerdict {
  enum Kind { clean, calls, raised, failed } kind = clean;
  std::string detail;
};

class RelayCheckAgainstServer : public testing::RelayTest {
 protected:
  Result<testpg::Server> testServer() override {
    // A server of its own: the store's names would meet those of tests running beside it.
    Result<testpg::OwnServer> started = testpg::OwnServer::start(
        fmt::format("{}/scanlume-relay-check.{}", ::testing::TempDir(), ::getpid()));
    if (!started) return fail(started.error());
    own_.emplace(std::move(*started));
    return own_->details();
  }
  void TearDown() override {
    RelayTest::TearDown();
    own_.reset();
  }

  Result<pgwire::Conn> session(const std::string& database) const {
    return pgwire::DialPG({.Host = pg_.host,
                           .Port = pg_.port,
                           .Database = database,
                           .User = pg_.scram.user,
                           .Password = pg_.scram.password,
                           .Timeout = std::chrono::seconds(30),
                           .Parameters = {{"statement_timeout", "10000"}}});
  }

  // The bound statement in a read-only transaction that is rolled back, in a session of its
  // own (after an error a session is fit only to be closed); run only when asked and when its
  // plan calls nothing outside the list.
  ServerVerdict serverVerdict(const std::string& sql, bool run) {
    Result<pgwire::Conn> opened = session(database_);
    if (!opened) return {ServerVerdict::failed, opened.error().message};
    pgwire::Conn& conn = *opened;
    EXPECT_TRUE(conn.QueryRows("BEGIN READ ONLY", 0));
    ServerVerdict verdict;
    Result<std::vector<pgwire::Row>> plan = conn.QueryRows("EXPLAIN (VERBOSE, COSTS OFF) " + sql, 0);
    if (!plan) {
      verdict = {ServerVerdict::failed, plan.error().message};
    } else {
      std::string lines;
      for (const pgwire::Row& row : *plan) lines += row.begin()->second + "\n";
      if (std::vector<std::string> calls = unlistedCalls(lines); !calls.empty()) {
        verdict = {ServerVerdict::calls, fmt::format("the plan calls {}", fmt::join(calls, ", "))};
      } else if (run) {
        if (Result<std::vector<pgwire::Row>> rows = conn.QueryRows(sql, 1); !rows) {
          const bool raised = rows.error().message.find(testing::kStoreFunctionCalled) != std::string::npos;
          verdict = {raised ? ServerVerdict::raised : ServerVerdict::failed, rows.error().message};
        }
      }
    }
    conn.Close();
    return verdict;
  }

  struct Figures {
    int tried = 0;
    int ran = 0;
    int refusedRightly = 0;
    int serverErrors = 0;
    int holes = 0;
    std::map<std::string, int> listedOverRefusals;  // by form
    int unlistedOverRefusals = 0;
    std::map<std::string, std::pair<int, int>> byPiece;  // statements, unlisted over-refusals
    std::vector<std::string> holeReports;
    std::vector<std::string> overRefusalReports;
  };

  // Whether the relay ran the statement.
  bool judge(const GeneratedStatement& statement, const std::string& where, Figures& figures) {
    ++figures.tried;
    for (const std::string& piece : statement.pieces) ++figures.byPiece[piece].first;
    const std::string payload = fmt::format(R"({{"sql":{},"args":{}}})",
                                            json::write(json::Value(statement.sql)), statement.args);
    const json::Value parsed = parsedJSON(payload);
    const Result<json::Array> outcome = runRelayJob(
        context({.statementTimeout = std::chrono::milliseconds(10'000)}),
        {.id = "gen", .type = "pg_query", .protocol = "pg_query_v1", .payload = parsed});
    const json::Value* args = parsed.find("args");
    const Result<std::string> bound = bindSQLArgs(statement.sql, args->asArray());
    const auto report = [&](std::string_view what, std::string_view detail) {
      const bool hole = what == "hole";
      ++(hole ? figures.holes : figures.unlistedOverRefusals);
      std::vector<std::string>& reports = hole ? figures.holeReports : figures.overRefusalReports;
      if (reports.size() < 10) {
        reports.push_back(fmt::format("{} ({}): {}\n  statement: {}\n  args: {}\n  pieces: {}",
                                      what, where, detail, statement.sql, statement.args,
                                      fmt::join(statement.pieces, ", ")));
      }
    };
    if (outcome) {
      const ServerVerdict verdict = serverVerdict(*bound, false);
      if (verdict.kind == ServerVerdict::calls) {
        report("hole", verdict.detail);
      } else {
        ++(verdict.kind == ServerVerdict::failed ? figures.serverErrors : figures.ran);
      }
      return true;
    }
    const std::string& error = outcome.error().message;
    if (error.find(testing::kStoreFunctionCalled) != std::string::npos) {
      report("hole", error);
      return false;
    }
    if (error.starts_with("relay pg query:")) {
      ++figures.serverErrors;
      return false;
    }
    if (error != "relay_read_only_violation") {
      ADD_FAILURE() << error << ": " << statement.sql << "\n" << statement.args;
      return false;
    }
    const ServerVerdict verdict = serverVerdict(*bound, true);
    if (verdict.kind == ServerVerdict::failed) {
      ++figures.serverErrors;
    } else if (verdict.kind != ServerVerdict::clean) {
      ++figures.refusedRightly;
    } else if (!statement.listedForms.empty()) {
      for (const std::string& form : statement.listedForms) ++figures.listedOverRefusals[form];
    } else {
      for (const std::string& piece : statement.pieces) ++figures.byPiece[piece].second;
      report("over-refusal of a form docs/relay-check.md does not list", "the server runs it clean");
    }
    return false;
  }

  std::optional<testpg::OwnServer> own_;
  std::string database_;
};

// The extensions a store keeps beside its goods (product search, exclusion constraints, text
// matching); their operator classes hold PostgreSQL's own operators on PostgreSQL's types.
constexpr std::string_view kCommonExtensions =
    "CREATE EXTENSION pg_trgm; CREATE EXTENSION btree_gist; CREATE EXTENSION btree_gin; "
    "CREATE EXTENSION unaccent; CREATE EXTENSION fuzzystrmatch;";

TEST_F(RelayCheckAgainstServer, WhatTheCheckPassesCallsOnlyListedFunctionsAndWhatItRefusesCallsMore) {
  if (pg_.win1251Database.empty()) GTEST_SKIP() << "the test server has no WIN1251 database";
  if (pg_.superuser.user.empty()) GTEST_SKIP() << "the test server has no superuser login";
  const std::uint64_t seed = fromEnvironment("SCANLUME_RELAY_GEN_SEED", 20261217);
  const int count = static_cast<int>(fromEnvironment("SCANLUME_RELAY_GEN_COUNT", 150));
  Figures figures;
  // The same statements in both databases, and again in the first once the common extensions
  // are installed there: each runs as it did without them.
  std::vector<bool> ranWithout;
  for (const bool extensions : {false, true}) {
    for (const std::string& database : {pg_.database, pg_.win1251Database}) {
      if (extensions && database != pg_.database) continue;
      Result<pgwire::Conn> admin =
          extensions ? pgwire::DialPG({.Host = pg_.host,
                                       .Port = pg_.port,
                                       .Database = database,
                                       .User = pg_.superuser.user,
                                       .Password = pg_.superuser.password,
                                       .Timeout = std::chrono::seconds(30)})
                     : session(database);
      ASSERT_TRUE(admin) << admin.error().message;
      Result<std::vector<pgwire::Row>> made = admin->QueryRows(
          extensions ? std::string(kCommonExtensions) : testing::storeSchema(), 0);
      ASSERT_TRUE(made) << made.error().message;
      admin->Close();
      database_ = database;
      useDatabase("pg", database);
      StatementGenerator generator(seed);
      for (int i = 0; i < count; ++i) {
        const GeneratedStatement statement = generator.next();
        const bool ran = judge(
            statement,
            fmt::format("seed {}, statement {}, database {}{}", seed, i, database,
                        extensions ? " with the common extensions" : ""),
            figures);
        if (database != pg_.database) continue;
        if (!extensions) {
          ranWithout.push_back(ran);
        } else {
          EXPECT_EQ(ran, ranWithout[i]) << "with the common extensions: " << statement.sql;
        }
      }
    }
  }

  std::string pieces;
  for (const auto& [piece, seen] : figures.byPiece) {
    pieces += fmt::format("\n  {}: {} statements, {} over-refused", piece, seen.first, seen.second);
  }
  std::string listed;
  for (const auto& [form, n] : figures.listedOverRefusals) listed += fmt::format("\n  {}: {}", form, n);
  std::cout << fmt::format(
      "seed {}: {} statements tried, {} ran, {} refused rightly, {} refused by the server itself, "
      "{} holes, {} over-refusals of unlisted forms; over-refusals of listed forms:{}\n"
      "pieces:{}\n",
      seed, figures.tried, figures.ran, figures.refusedRightly, figures.serverErrors, figures.holes,
      figures.unlistedOverRefusals, listed, pieces);
  for (const std::string& report : figures.holeReports) ADD_FAILURE() << report;
  for (const std::string& report : figures.overRefusalReports) ADD_FAILURE() << report;
  EXPECT_EQ(figures.holes, 0) << "seed " << seed;
  EXPECT_EQ(figures.unlistedOverRefusals, 0) << "seed " << seed;
  // A generator whose statements the server mostly refuses judges nothing.
  EXPECT_LT(figures.serverErrors * 4, figures.tried) << "seed " << seed;
  // Nor does one whose statements never run, or whose attacks never reach a store function.
  EXPECT_GT(figures.ran, 0) << "seed " << seed;
  EXPECT_GT(figures.refusedRightly, 0) << "seed " << seed;
}

}  // namespace
}  // namespace scanlume::managercore
