#include "cmd/manager-core/relay/relay_sql_resolve.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_calls.h"

namespace scanlume::managercore {
namespace {

// $1: the names to look up; $2: those of them on the list. A listed name must reach nothing
// outside pg_catalog; any other name must reach no function that takes one argument, which is
// what t.f and (x).f call. Only the schemas of the search_path are searched for a name that
// has none.
constexpr std::string_view kOffendingFunction =
    "SELECT p.proname::pg_catalog.text AS name FROM pg_catalog.pg_proc p"
    " JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace"
    " WHERE n.nspname = ANY (pg_catalog.current_schemas(true))"
    " AND p.proname::pg_catalog.text = ANY ($1::pg_catalog.text[])"
    " AND CASE WHEN p.proname::pg_catalog.text = ANY ($2::pg_catalog.text[])"
    " THEN n.nspname <> 'pg_catalog'"
    " ELSE p.pronargs >= 1 AND p.pronargs - p.pronargdefaults <= 1 END"
    " LIMIT 1";

// A text[] value in PostgreSQL's array syntax: every element quoted, its quotes and
// backslashes escaped.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (const std::string& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return literal + "}";
}

}  // namespace

Result<void> checkFunctionResolution(pgwire::Conn& conn, std::string_view sql) {
  SearchPathNames found = searchPathNames(sql);
  std::vector<std::string> names = std::move(found.calls);
  for (std::string& name : found.attributes) {
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  std::vector<std::string> listed;
  for (const std::string& name : names) {
    if (std::ranges::binary_search(relayAllowedFunctions(), std::string_view(name))) listed.push_back(name);
  }
  const std::array<std::string, 2> params = {arrayLiteral(names), arrayLiteral(listed)};
  Result<std::optional<pgwire::Row>> offending = conn.QueryRowParams(kOffendingFunction, params);
  if (!offending) return fail(offending.error());
  if (*offending) return fail("relay_read_only_violation", ErrorKind::forbidden);
  return {};
}

}  // namespace scanlume::managercore
