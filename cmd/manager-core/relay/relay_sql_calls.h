#pragma once

// The functions relay SQL may call. A list of dangerous functions cannot keep up with the
// server's thousands (and with the extensions a store may add), so the relay names the few its
// queries need and refuses every other call it can see in the statement.
//
// The statement is read with the server's own grammar (internal/pgparse), and its names are
// bound over that tree as the server binds them. Which function a name reaches is still the
// server's to say: names resolve through the session's search_path, where the store's own
// schemas may hold a namesake of a listed function, and the server reads x.f and (x).f as f(x)
// when no column f is there. searchPathNames gives what the session must check against its
// catalog (relay_sql_resolve.h).
//
// What the statement does not show stays with the database role's rights: functions that views,
// operators, casts to user types or type modifiers call.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

// The allowed functions, by their names in pg_catalog: aggregates and window functions, casts
// in function form, and the plain functions of strings, numbers, dates, arrays and JSON. None
// of them writes, waits, reads files or settings, or runs SQL given as text. Sorted.
std::span<const std::string_view> relayAllowedFunctions();
bool isRelayAllowedFunction(std::string_view name);

// A name after a "." that is neither called nor part of a type: a column or a field, or a
// function applied to what stands before the dot.
struct AttributeName {
  // As the statement writes it.
  std::string name;
  // The relations, as the statement writes them, that the name is a column of, and not a call,
  // when it is a column of each: all that the x of x.f may stand for, or the s.t of s.t.f. Empty
  // where the name is a call unless the server finds it a field of a row ((x).f), or where the
  // x of x.f may stand for a FROM item whose columns or whose name the check does not know.
  std::vector<std::string> relations;

  bool operator==(const AttributeName&) const = default;
};

// The names of the statement that the server looks up among functions through the session's
// search_path, each once and as the statement writes it: the server folds and cuts a name in
// the database's own encoding.
struct SearchPathNames {
  // Allowed functions called without a schema.
  std::vector<std::string> calls;
  std::vector<AttributeName> attributes;
};

// Nothing when the statement calls a function off the list (by name, in another schema than
// pg_catalog, or in a form the check does not take: XML, TABLESAMPLE), when it is no single
// SELECT, or when PostgreSQL 15's grammar, or the check, cannot read it to its end.
std::optional<SearchPathNames> searchPathNames(std::string_view sql);

}  // namespace scanlume::managercore
