#pragma once

// Statements for judging the relay's SQL check against the server itself: built at random, from
// a seed, out of pieces of SELECT statements over a store whose every callable name is also a
// column, and whose functions of those names raise when they are called.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore::testing {

// The store's tables (a plain one, a Cyrillic one, one with a name longer than the server
// keeps, a view, a partitioned and an inherited one, a quoted one), each with one row of
// zeros, and one function per column name that raises with kStoreFunctionCalled; an enum
// whose implicit cast to int and cast to JSON, an operator on it and a domain's check are
// such functions too.
std::string storeSchema();

// What a store function's error begins with.
inline constexpr std::string_view kStoreFunctionCalled = "store function called:";

struct GeneratedStatement {
  std::string sql;
  // The job's "args": a JSON list of argument objects.
  std::string args;
  // The pieces the statement is made of, sorted, each once.
  std::vector<std::string> pieces;
  // The forms docs/relay-check.md lists as refused whatever the server does that the statement
  // holds, sorted, each once.
  std::vector<std::string> listedForms;
};

class StatementGenerator {
 public:
  explicit StatementGenerator(std::uint64_t seed) : random_(seed) {}
  GeneratedStatement next();

 private:
  std::mt19937_64 random_;
};

}  // namespace scanlume::managercore::testing
