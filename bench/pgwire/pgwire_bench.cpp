// What one PostgreSQL product lookup costs: a fresh connection, sign-in, the parameterised
// query, close. Reports the median and 90th percentile per lookup.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "internal/pgwire/pgwire.h"
#include "testing/postgres/test_postgres.h"

namespace {

using scanlume::pgwire::Conn;
using scanlume::pgwire::DialPG;

// Filled in by main before prepareTable and the benchmarks run; each dial takes its host, port and
// database from here, so nothing may connect earlier.
scanlume::testpg::Server server;
// Static, so that std::exit on a failure still stops a server the benchmark started.
std::optional<scanlume::testpg::OwnServer> ownServer;

constexpr const char* kLookup = "SELECT name, price, stock FROM bench_goods WHERE barcode = $1";

// Hands back an open connection or ends the process with status 1, so callers use the result
// without checking it.
Conn dial(const scanlume::testpg::Login& login) {
  auto conn = DialPG({.Host = server.host,
                      .Port = server.port,
                      .Database = server.database,
                      .User = login.user,
                      .Password = login.password,
                      .Timeout = std::chrono::seconds(8)});
  if (!conn) {
    std::cerr << "pgwire bench: " << conn.error().message << "\n";
    std::exit(1);
  }
  return std::move(*conn);
}

// Rebuilds the table on each run, so a server that outlives the process starts from the same 10000
// rows. For g = 4242 the row is barcode 0000000004242, price 6363.0, stock 0. The scram login
// creates the table, and the grant to PUBLIC lets the trust login read it too.
void prepareTable() {
  Conn conn = dial(server.scram);
  auto made = conn.QueryRows(
      "DROP TABLE IF EXISTS bench_goods;"
      "CREATE TABLE bench_goods (barcode text PRIMARY KEY, name text, price numeric, stock "
      "numeric);"
      "INSERT INTO bench_goods SELECT lpad(g::text, 13, '0'), 'Товар ' || g, g * 1.5, g % 7 "
      "FROM generate_series(1, 10000) g;"
      "GRANT SELECT ON bench_goods TO PUBLIC",
      0);
  if (!made) {
    std::cerr << "pgwire bench: " << made.error().message << "\n";
    std::exit(1);
  }
}

// Takes the values by copy, so sorting leaves the caller's order alone. The rank is rounded down,
// without interpolation: ten values at share 0.9 give 8.1, hence index 8, the ninth smallest. The
// values must not be empty, because size() - 1 would wrap around.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

void lookup(benchmark::State& state, const scanlume::testpg::Login& login) {
  std::vector<double> millis;
  int64_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Conn conn = dial(login);
    auto row = conn.QueryRowParam(kLookup, "0000000004242");
    conn.Close();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Manual timing expects seconds, while the samples kept for the percentiles are in
    // milliseconds.
    state.SetIterationTime(took.count());
    millis.push_back(took.count() * 1000);
    // The outer test is for a query that succeeded, the inner one for a row that came back; the
    // count is compared with the iterations after the loop.
    if (row && *row) ++found;
  }
  state.counters["median_ms"] = percentile(millis, 0.5);
  state.counters["p90_ms"] = percentile(millis, 0.9);
  if (found != state.iterations()) state.SkipWithError("lookup did not find the row");
}

void BM_ScramLoginAndLookup(benchmark::State& state) {
  lookup(state, server.scram);
}
void BM_TrustLoginAndLookup(benchmark::State& state) {
  lookup(state, server.trust);
}
// Dials once, outside the timed span, so the result leaves out connecting and sign-in and can be
// set against the two benchmarks above.
void BM_LookupOnOpenConnection(benchmark::State& state) {
  Conn conn = dial(server.scram);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto row = conn.QueryRowParam(kLookup, "0000000004242");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (!row || !*row) state.SkipWithError("lookup did not find the row");
  }
}

BENCHMARK(BM_ScramLoginAndLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TrustLoginAndLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LookupOnOpenConnection)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An empty variable counts as unset, and a private server is started instead.
  if (const char* named = std::getenv("SCANLUME_TEST_PG"); named && *named) {
    auto found = scanlume::testpg::server();
    if (!found) {
      std::cerr << "pgwire bench: " << found.error().message << "\n";
      return 1;
    }
    server = *found;
  } else {
    // The process id keeps the state folders of simultaneous runs apart.
    std::string state = "/tmp/scanlume-pgwire-bench." + std::to_string(::getpid());
    auto started = scanlume::testpg::OwnServer::start(state);
    if (!started) {
      std::cerr << "pgwire bench: " << started.error().message << "\n";
      return 1;
    }
    ownServer.emplace(std::move(*started));
    server = ownServer->details();
  }
  prepareTable();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
