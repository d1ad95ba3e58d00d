// What the relay's SQL check adds to a job: the reading of the statement (before and after its
// arguments are bound) and the session's catalog lookups of the names it may call, on an open
// connection inside the job's read-only transaction. Per statement, the median and the slowest
// of 50 rounds, and the median of the reading alone. Starts its own PostgreSQL unless
// SCANLUME_TEST_PG names a running one.
//
//   bench_relay_check_time

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench/relay/bench_server.h"
#include "cmd/manager-core/relay/relay_sql.h"
#include "cmd/manager-core/relay/relay_sql_resolve.h"
#include "internal/pgwire/pgwire.h"
#include "testing/postgres/test_postgres.h"

namespace {

using namespace scanlume;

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
};

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct CheckTime {
  std::chrono::steady_clock::duration reading;
  std::chrono::steady_clock::duration catalog;
};

// The check of one statement as a job makes it; nothing when the check refuses it.
std::optional<CheckTime> checkOnce(pgwire::Conn& conn, std::string_view sql) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> checked = managercore::checkReadOnlySQL(sql);
  if (!checked) return std::nullopt;
  Result<std::string> bound = managercore::bindSQLArgs(*checked, {});
  if (!bound || !managercore::checkReadOnlySQL(*bound)) return std::nullopt;
  if (!conn.QueryRows("BEGIN READ ONLY", 0)) return std::nullopt;
  const auto before = std::chrono::steady_clock::now();
  Result<void> resolved = managercore::checkFunctionResolution(conn, *bound);
  const auto after = std::chrono::steady_clock::now();
  conn.QueryRows("ROLLBACK", 0);
  if (!resolved) return std::nullopt;
  return CheckTime{before - start, after - before};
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
  if (Result<void> made = testpg::exec(
          server,
          "DROP TABLE IF EXISTS bench_goods; CREATE TABLE bench_goods (id int, name text,"
          " price numeric, width int, path text, family text); INSERT INTO bench_goods SELECT g,"
          " 'item ' || g, g * 1.5, g, 'a/b', 'tea' FROM generate_series(1, 100) g;"
          " CREATE OR REPLACE FUNCTION price(int) RETURNS int LANGUAGE sql AS 'SELECT 1'");
      !made) {
    fmt::print("relay check bench: {}\n", made.error().message);
    return 1;
  }
  Result<pgwire::Conn> conn = pgwire::DialPG({.Host = server.host,
                                              .Port = server.port,
                                              .Database = server.database,
                                              .User = server.scram.user,
                                              .Password = server.scram.password,
                                              .Timeout = std::chrono::seconds(12)});
  if (!conn) {
    fmt::print("relay check bench: {}\n", conn.error().message);
    return 1;
  }
  for (std::string_view sql : kStatements) {
    std::vector<double> times;
    std::vector<double> readings;
    for (int round = 0; round < kRounds; ++round) {
      std::optional<CheckTime> took = checkOnce(*conn, sql);
      if (!took) break;
      times.push_back(milliseconds(took->reading + took->catalog));
      readings.push_back(milliseconds(took->reading));
    }
    const std::string shown(sql.substr(0, 70));
    if (times.size() != kRounds) {
      fmt::print("{}...: refused\n", shown);
      continue;
    }
    std::ranges::sort(times);
    std::ranges::sort(readings);
    fmt::print("{}...: median {:.3f} ms, slowest {:.3f} ms (reading {:.3f} ms)\n", shown,
               times[kRounds / 2], times.back(), readings[kRounds / 2]);
  }
  conn->Close();
  return 0;
}
