#pragma once

// The functions relay SQL may call. A list of dangerous functions cannot keep up with the
// server's thousands (and with the extensions a store may add), so the relay names the few its
// queries need and refuses every other call it can see in the text.
//
// Which function a name reaches is the server's to say: names resolve through the session's
// search_path, where the store's own schemas may hold a namesake of a listed function, and the
// server reads t.f and (x).f as f(t) and f(x) when no column f is there. searchPathNames gives
// what the session must check against its catalog (relay_sql_resolve.h).
//
// What the text does not show stays with the database role's rights: functions that views,
// operators, casts to user types or type modifiers call.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

// The allowed functions, by their names in pg_catalog: aggregates and window functions, casts
// in function form, and the plain functions of strings, numbers, dates, arrays and JSON. None
// of them writes, waits, reads files or settings, or runs SQL given as text. Sorted.
std::span<const std::string_view> relayAllowedFunctions();

// True when every function call in the statement's code (strings and comments are no code)
// names an allowed function, unqualified or in pg_catalog. A name followed by "(" is a call
// unless it is a keyword that takes parentheses (IN, VALUES, CAST, ...), a type after "::" or
// AS with its modifier, an alias after AS with its column list, or a WITH query with its column
// list.
bool callsOnlyAllowedFunctions(std::string_view sql);

// A name after a "." that is neither called nor part of a type: a column or a field, or a
// function applied to what stands before the dot.
struct AttributeName {
  std::string name;
  // The relations that the name is a column of, and not a call, when it is a column of each:
  // those that the x of x.f may stand for, or the s.t of s.t.f. Empty where the name is a call
  // unless the server finds it a field of a row ((x).f), or unless the guard cannot tell.
  std::vector<std::string> relations;

  bool operator==(const AttributeName&) const = default;
};

// The names of the statement's code that the server looks up among functions through the
// session's search_path, each once and as the statement writes it: the server folds and cuts
// a name in the database's own encoding.
struct SearchPathNames {
  // Allowed functions called without a schema.
  std::vector<std::string> calls;
  std::vector<AttributeName> attributes;
};
SearchPathNames searchPathNames(std::string_view sql);

}  // namespace scanlume::managercore
