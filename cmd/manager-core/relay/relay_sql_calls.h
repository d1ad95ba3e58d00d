#pragma once

// The functions relay SQL may call. A list of dangerous functions cannot keep up with the
// server's thousands (and with the extensions a store may add), so the relay names the few its
// queries need and refuses every other call it can see in the text.
//
// What the text does not show stays with the database role's rights: functions that views,
// operators, casts to user types or type modifiers call, and a function applied as a column
// (t.f for f(t)).

#include <span>
#include <string_view>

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

}  // namespace scanlume::managercore
