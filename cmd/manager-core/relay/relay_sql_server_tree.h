#pragma once

// What the server's own analysis of a statement reaches: its analysed tree as PostgreSQL 15
// writes it (its node text, the one debug_print_parse sends), read for the functions,
// operators and types the statement will use when it runs. The server has already bound every
// name, folded it in its own encoding, chosen overloads and inserted implicit casts, so nothing
// here models how it names things. The text is read as the server's own reader reads it: its
// tokens, its values, and each node's fields in the order the server writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

// Object ids below this one were made by initdb: the server's own functions, operators, casts
// and types.
inline constexpr std::uint32_t kFirstStoreObjectId = 16384;

// A result column of the tree's top query (its target list, junk entries left out): its name,
// and its type where the entry's expression shows it (not a subquery's value, a collation).
struct ServerTreeColumn {
  std::string name;
  std::optional<std::uint32_t> type;

  bool operator==(const ServerTreeColumn&) const = default;
};

// What shows which statement a tree is: the top query's place in the text the server was sent
// (its start and length, 0 for "to the end") and its result columns.
struct ServerTreeStatement {
  std::int64_t location = -1;
  std::int64_t length = -1;
  std::vector<ServerTreeColumn> columns;
};

// Each list sorted, each id once.
struct ServerTreeReach {
  // Functions called as such: a call in any notation, an aggregate, a window function, and the
  // grammar's own forms (EXTRACT, SUBSTRING ... FOR, AT TIME ZONE).
  std::vector<std::uint32_t> calls;
  // Functions that carry out a cast, written or implicit.
  std::vector<std::uint32_t> casts;
  // Functions the server calls on its own behalf: window frame offsets, an operator's function.
  std::vector<std::uint32_t> supportFunctions;
  std::vector<std::uint32_t> operators;
  // Types of the values the statement makes (constants, results, casts): their input, checks
  // and casts may run.
  std::vector<std::uint32_t> madeTypes;
  // Types of the values it reads from tables and lists: their output and casts may run.
  std::vector<std::uint32_t> readTypes;
  // Tables and views it reads: the planner reaches their indexes' operator classes.
  std::vector<std::uint32_t> relations;
  ServerTreeStatement statement;
};

// Nothing when the text is not one plain SELECT (a utility command such as SELECT INTO, a
// query that writes or locks rows, at any level), holds a node or a field the reader does not
// know (XML, TABLESAMPLE, a later server's nodes), a cast to a domain of the store's own, or
// does not read as the server's node text to its end. Linear in the text; nesting costs no
// stack.
std::optional<ServerTreeReach> readServerTree(std::string_view nodeText);

}  // namespace scanlume::managercore
