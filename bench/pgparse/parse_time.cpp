// Reading a relay statement with the server's grammar (parser, stack of its own, JSON tree), by
// the statement's size: many distinct qualified names, long operator chains (read to the depth
// cap, refused past it after the whole parse) and nested sub-selects. Each family reports the
// fitted growth; a run of prefix signs, which the grammar refuses past its parser's states,
// shows what the scanner costs for it. The parse runs on a thread of its own: the CPU column
// is the process's.
//
//   bench_pgparse_time

#include <benchmark/benchmark.h>

#include <string>

#include "internal/pgparse/pgparse.h"

namespace {

std::string qualifiedNames(int count) {
  std::string sql = "SELECT p.a1";
  for (int i = 2; i <= count; ++i) sql += ", p.a" + std::to_string(i);
  return sql + " FROM products p";
}

std::string sum(int terms) {
  std::string sql = "SELECT 1";
  for (int i = 1; i < terms; ++i) sql += "+1";
  return sql;
}

std::string subSelects(int depth) {
  std::string sql;
  for (int i = 0; i < depth; ++i) sql += "SELECT (";
  sql += "SELECT 1";
  return sql + std::string(static_cast<std::size_t>(depth), ')');
}

std::string signs(int count) {
  std::string sql = "SELECT ";
  for (int i = 0; i < count; ++i) sql += "-+";
  return sql + "1";
}

template <std::string (*Statement)(int)>
void parse(benchmark::State& state) {
  const std::string sql = Statement(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = scanlume::pgparse::parseTree(sql);
    benchmark::DoNotOptimize(tree);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
  state.counters["sql_bytes"] = static_cast<double>(sql.size());
}

void measured(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Complexity();
}

BENCHMARK(parse<qualifiedNames>)
    ->Name("qualified_names")
    ->ArgsProduct({{2'500, 5'000, 10'000, 20'000}})
    ->Apply(measured);
BENCHMARK(parse<sum>)
    ->Name("sum_terms")
    ->ArgsProduct({{1'000, 2'900, 10'000, 20'000, 40'000, 70'000, 130'000}})
    ->Apply(measured);
BENCHMARK(parse<subSelects>)
    ->Name("sub_select_depth")
    ->ArgsProduct({{100, 200, 400, 850}})
    ->Apply(measured);
BENCHMARK(parse<signs>)
    ->Name("prefix_signs")
    ->ArgsProduct({{2'500, 5'000, 10'000, 20'000, 40'000}})
    ->Apply(measured);

}  // namespace

BENCHMARK_MAIN();
