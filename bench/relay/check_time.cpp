// What the relay's SQL check adds to a job. A job as the relay runs it (its own read-only
// transaction, the statement, the rollback) with the check (the statement's text filtered
// before and after its arguments are bound, the server's analysed tree of its Parse read and
// judged, then that parsed statement bound and run) against the same job without the check;
// on one kept connection, and with a new connection per job. Per statement the median and the
// slowest of 50 rounds, and what one job adds to the server's log (its trees are LOG messages),
// with the check and without it. Then the check's time on statements of 2,000, 10,000 and 20,000
// distinct qualified names and on an IN list of 100,000 items, which must grow no faster than
// the statement. Starts its own PostgreSQL unless SCANLUME_TEST_PG names a running one.
//
//   bench_relay_check_time

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/relay/bench_server.h"
#include "cmd/manager-core/relay/relay_sql.h"
#include "cmd/manager-core/relay/relay_sql_analysis.h"
#include "internal/pgwire/pgwire.h"
#include "testing/postgres/test_postgres.h"

namespace {

using namespace scanlume;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;

// Retail jobs: columns named like functions of one argument (the store's price(int) among
// them), joins, subqueries and aggregates.
constexpr std::string_view kStatements[] = {
    "SELECT count(*) AS n, max(name) AS top FROM bench_goods",
    "SELECT p.id, p.width, p.path, p.family, p.price FROM bench_goods p WHERE p.price > 1"
    " ORDER BY p.id LIMIT 20",
    "SELECT g.id, upper(g.name) AS name, round(g.price, 1) AS price, s.qty FROM bench_goods g"
    " INNER JOIN (SELECT id, sum(id) AS qty FROM bench_goods GROUP BY id) s ON s.id = g.id"
    " WHERE g.name ILIKE '%a%' AND g.id IN (SELECT id FROM bench_goods WHERE width > 0)",
    "WITH top AS (SELECT id, price FROM bench_goods ORDER BY price DESC LIMIT 5)\n"
    "SELECT t.id, b.width, to_char(now(), 'YYYY-MM-DD') AS day FROM top t"
    " LEFT JOIN bench_goods b ON b.id = t.id",
    // A store whose strings are an extension's type, as 1C keeps them.
    "SELECT g.kind, count(*) AS n FROM bench_goods g JOIN bench_goods h ON h.kind = g.kind"
    " WHERE g.kind = 'TEA' GROUP BY g.kind ORDER BY g.kind",
    // A product search over indexes of pg_trgm's and btree_gist's classes, whose families the
    // check reaches through the table.
    "SELECT id, name FROM bench_search WHERE name LIKE 'item 1%' AND id < 500 ORDER BY name"
    " LIMIT 20",
};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool ran(pgwire::Conn& conn, std::string_view sql) { return conn.QueryRows(sql, 0).has_value(); }

// The text filter of the statement, as a job applies it.
bool readStatement(std::string_view sql) {
  Result<std::string> checked = managercore::checkReadOnlySQL(sql);
  if (!checked) return false;
  Result<std::string> bound = managercore::bindSQLArgs(*checked, {});
  return bound && managercore::checkReadOnlySQL(*bound);
}

// One job on `conn`, checked when given what the relay knows of the server's built-ins; its
// time, or nothing when a step fails.
std::optional<Clock::duration> job(pgwire::Conn& conn, std::string_view sql,
                                   const managercore::RelayBuiltins* checked) {
  const auto start = Clock::now();
  if (checked) {
    if (!readStatement(sql) || !managercore::checkServerAnalysis(conn, sql, *checked) ||
        !managercore::bindAnalysedStatement(conn).value_or(false) ||
        !conn.ExecuteTypedRows(0)) {
      return std::nullopt;
    }
  } else if (!ran(conn, "BEGIN READ ONLY") || !conn.QueryTypedRows(sql, 0)) {
    return std::nullopt;
  }
  if (!ran(conn, "ROLLBACK")) return std::nullopt;
  return Clock::now() - start;
}

struct Figures {
  double median = 0;
  double slowest = 0;
};

std::optional<Figures> rounds(const std::function<std::optional<Clock::duration>()>& once) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<Clock::duration> took = once();
    if (!took) return std::nullopt;
    times.push_back(milliseconds(*took));
  }
  std::ranges::sort(times);
  return Figures{times[kRounds / 2], times.back()};
}

Result<pgwire::Conn> connect(const testpg::Server& server) {
  return pgwire::DialPG({.Host = server.host,
                         .Port = server.port,
                         .Database = server.database,
                         .User = server.scram.user,
                         .Password = server.scram.password,
                         .Timeout = std::chrono::seconds(30),
                         .Parameters = {{"default_transaction_read_only", "on"}}});
}

// A job on a connection of its own, the sign-in included.
std::optional<Clock::duration> freshJob(const testpg::Server& server, std::string_view sql,
                                        const managercore::RelayBuiltins* checked) {
  const auto start = Clock::now();
  Result<pgwire::Conn> conn = connect(server);
  if (!conn) return std::nullopt;
  std::optional<Clock::duration> took = job(*conn, sql, checked);
  conn->Close();
  if (!took) return std::nullopt;
  return Clock::now() - start;
}

// The size of the server's log; nothing when the server names none.
std::optional<std::uintmax_t> logSize(const testpg::Server& server) {
  if (server.logFile.empty()) return std::nullopt;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(server.logFile, error);
  if (error) return std::nullopt;
  return size;
}

// What the steps between two sizes of the log added to it, as text.
std::string logGrowth(std::optional<std::uintmax_t> before, std::optional<std::uintmax_t> after) {
  if (!before || !after || *after < *before) return "unknown";
  return fmt::format("{} bytes", *after - *before);
}

// What one job adds to the server's log.
std::string jobLogBytes(const testpg::Server& server, pgwire::Conn& conn, std::string_view sql,
                        const managercore::RelayBuiltins* checked) {
  const std::optional<std::uintmax_t> before = logSize(server);
  if (!job(conn, sql, checked)) return "failed";
  return logGrowth(before, logSize(server));
}

// p.a0, p.a1, ... : `count` names over `columns` columns of bench_wide, each distinct when the
// count is no larger.
std::string qualifiedNames(int count, int columns) {
  std::string sql = "SELECT ARRAY[";
  for (int i = 0; i < count; ++i) sql += fmt::format("{}p.a{}", i ? ", " : "", i % columns);
  return sql + "] AS a FROM bench_wide p";
}

}  // namespace

int main() {
  std::optional<testpg::OwnServer> own;
  Result<testpg::Server> found = relaybench::benchServer(own, "/tmp/scanlume-relay-check-bench");
  if (!found) {
    fmt::print("relay check bench: {}\n", found.error().message);
    return 1;
  }
  const testpg::Server server = *found;
  // Only a superuser may install the extensions.
  Result<pgwire::Conn> owner = pgwire::DialPG({.Host = server.host,
                                               .Port = server.port,
                                               .Database = server.database,
                                               .User = server.superuser.user,
                                               .Password = server.superuser.password,
                                               .Timeout = std::chrono::seconds(30)});
  if (!owner || !owner->QueryRows("CREATE EXTENSION IF NOT EXISTS citext;"
                                  " CREATE EXTENSION IF NOT EXISTS pg_trgm;"
                                  " CREATE EXTENSION IF NOT EXISTS btree_gist",
                                  0)) {
    fmt::print("relay check bench: citext, pg_trgm or btree_gist cannot be installed\n");
    return 1;
  }
  owner->Close();
  std::string wide = "DROP TABLE IF EXISTS bench_wide; CREATE TABLE bench_wide (a0 int";
  for (int i = 1; i < 1000; ++i) wide += fmt::format(", a{} int", i);
  wide += "); GRANT SELECT ON bench_goods, bench_wide, bench_search TO PUBLIC";
  if (Result<void> made = testpg::exec(
          server,
          "DROP TABLE IF EXISTS bench_goods; CREATE TABLE bench_goods (id int, name text,"
          " price numeric, width int, path text, family text, kind citext); INSERT INTO"
          " bench_goods SELECT g, 'item ' || g, g * 1.5, g, 'a/b', 'tea', 'tea' FROM"
          " generate_series(1, 100) g;"
          " CREATE OR REPLACE FUNCTION price(int) RETURNS int LANGUAGE sql AS 'SELECT 1';"
          " DROP TABLE IF EXISTS bench_search; CREATE TABLE bench_search AS SELECT g AS id,"
          " 'item ' || g AS name FROM generate_series(1, 10000) g;"
          " CREATE INDEX ON bench_search USING gin (name gin_trgm_ops);"
          " CREATE INDEX ON bench_search USING gist (id, name); ANALYZE bench_search;" +
              wide);
      !made) {
    fmt::print("relay check bench: {}\n", made.error().message);
    return 1;
  }
  const managercore::RelayBuiltins builtins;
  Result<pgwire::Conn> kept = connect(server);
  if (!kept) {
    fmt::print("relay check bench: {}\n", kept.error().message);
    return 1;
  }
  const auto show = [](std::string_view what, std::optional<Figures> plain,
                       std::optional<Figures> checked) {
    if (!plain || !checked) {
      fmt::print("  {}: refused or failed\n", what);
      return;
    }
    fmt::print("  {}: job {:.3f} ms (slowest {:.3f}), with the check {:.3f} ms (slowest {:.3f}),"
               " added {:.3f} ms\n",
               what, plain->median, plain->slowest, checked->median, checked->slowest,
               checked->median - plain->median);
  };
  for (std::string_view sql : kStatements) {
    fmt::print("{}...\n", sql.substr(0, 70));
    show("kept connection", rounds([&] { return job(*kept, sql, nullptr); }),
         rounds([&] { return job(*kept, sql, &builtins); }));
    show("new connection per job", rounds([&] { return freshJob(server, sql, nullptr); }),
         rounds([&] { return freshJob(server, sql, &builtins); }));
    fmt::print("  server log: {} per job with the check, {} without it\n",
               jobLogBytes(server, *kept, sql, &builtins),
               jobLogBytes(server, *kept, sql, nullptr));
  }
  // The check alone on statements of many qualified names: distinct ones (the server refuses
  // the first past the table's 1,000 columns, as it would when running the statement) and the
  // table's 1,000 named over and over (the statement passes).
  std::string inList = "SELECT count(*) AS n FROM bench_goods WHERE id IN (1";
  for (int i = 2; i <= 100'000; ++i) inList += fmt::format(",{}", i);
  inList += ")";
  for (int columns : {1'000'000, 1'000, 0}) {
    for (int count : {2'000, 10'000, 20'000}) {
      if (columns == 0 && count != 2'000) continue;
      const std::string sql = columns == 0 ? inList : qualifiedNames(count, columns);
      const auto start = Clock::now();
      const bool read = readStatement(sql);
      const auto afterReading = Clock::now();
      std::string outcome = "refused by the text filter";
      // A connection of its own: after the server's error it is fit only to be closed.
      Result<pgwire::Conn> conn = connect(server);
      const auto connected = Clock::now();
      const std::optional<std::uintmax_t> logBefore = logSize(server);
      if (read && conn) {
        Result<void> analysed = managercore::checkServerAnalysis(*conn, sql, builtins);
        outcome = analysed ? "passed" : analysed.error().message.substr(0, 60);
      }
      const auto end = Clock::now() - (connected - afterReading);
      const std::string logged = logGrowth(logBefore, logSize(server));
      if (conn) conn->Close();
      fmt::print("{} ({} KB): {} in {:.1f} ms (text filter {:.1f} ms), server log {}\n",
                 columns == 0 ? std::string("IN list of 100,000 items")
                              : fmt::format("{} {} qualified names", count,
                                            columns >= count ? "distinct" : "repeated"),
                 sql.size() / 1024, outcome, milliseconds(end - start),
                 milliseconds(afterReading - start), logged);
    }
  }
  kept->Close();
  return 0;
}
