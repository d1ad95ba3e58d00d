#include "cmd/manager-core/relay/relay_sql_resolve.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_calls.h"

namespace scanlume::managercore {
namespace {

// $1: names as the statement writes them, which the server folds and cuts as it reads the
// statement; $2: the listed functions. The positions in $1 (from 1, joined by ",") of the names
// that reach a function the statement may not call: a listed name one outside pg_catalog (an
// overload may be the better match), any other name one that takes one argument, which is what
// t.f and (x).f call. Only the schemas of the search_path are searched for a name that has
// none.
constexpr std::string_view kNamesReachingFunctions =
    "SELECT COALESCE(pg_catalog.string_agg(w.i::pg_catalog.text, ','), '')"
    " AS positions FROM pg_catalog.unnest($1::pg_catalog.text[]) WITH ORDINALITY AS w(written, i)"
    " WHERE EXISTS (SELECT FROM pg_catalog.pg_proc p"
    " JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace"
    " WHERE p.proname = (pg_catalog.parse_ident(w.written))[1]::pg_catalog.name"
    " AND n.nspname = ANY (pg_catalog.current_schemas(true))"
    " AND CASE WHEN p.proname = ANY ($2::pg_catalog.name[])"
    " THEN n.nspname <> 'pg_catalog'"
    " ELSE p.pronargs >= 1 AND p.pronargs - p.pronargdefaults <= 1 END)";

// $1 and $2: pairs of a name as the statement writes it and a relation as it writes it. A row
// when a name is no column of its relation (or the relation is none).
constexpr std::string_view kNotAColumn =
    "SELECT 1 AS missing FROM ROWS FROM (pg_catalog.unnest($1::pg_catalog.text[]),"
    " pg_catalog.unnest($2::pg_catalog.text[])) AS q(written, relation)"
    " WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_attribute c"
    " WHERE c.attrelid = pg_catalog.to_regclass(q.relation)"
    " AND c.attname = (pg_catalog.parse_ident(q.written))[1]::pg_catalog.name"
    " AND c.attnum > 0 AND NOT c.attisdropped)"
    " LIMIT 1";

// An array value in PostgreSQL's array syntax: every element quoted, its quotes and
// backslashes escaped.
template <class Items>
std::string arrayLiteral(const Items& items) {
  std::string literal = "{";
  for (const auto& item : items) {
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

// The 0-based indexes of the names that reach a function the statement may not call.
Result<std::vector<std::size_t>> namesReachingFunctions(pgwire::Conn& conn,
                                                        const std::vector<std::string>& names) {
  const std::array<std::string, 2> params = {arrayLiteral(names),
                                             arrayLiteral(relayAllowedFunctions())};
  Result<std::optional<pgwire::Row>> row = conn.QueryRowParams(kNamesReachingFunctions, params);
  if (!row) return fail(row.error());
  std::vector<std::size_t> indexes;
  std::string positions;
  if (*row) {
    if (auto found = (*row)->find("positions"); found != (*row)->end()) positions = found->second;
  }
  const char* at = positions.data();
  const char* end = at + positions.size();
  while (at < end) {
    std::size_t position = 0;
    auto [next, error] = std::from_chars(at, end, position);
    if (error != std::errc() || position == 0 || position > names.size()) {
      return fail("relay catalog answer unreadable: " + positions);
    }
    indexes.push_back(position - 1);
    at = next < end && *next == ',' ? next + 1 : next;
  }
  return indexes;
}

}  // namespace

Result<void> checkFunctionResolution(pgwire::Conn& conn, std::string_view sql) {
  const Error refused("relay_read_only_violation", ErrorKind::forbidden);
  const std::optional<SearchPathNames> read = searchPathNames(sql);
  if (!read) return fail(refused);
  const SearchPathNames& found = *read;
  std::vector<std::string> names = found.calls;
  for (const AttributeName& attribute : found.attributes) names.push_back(attribute.name);
  if (names.empty()) return {};
  Result<std::vector<std::size_t>> reaching = namesReachingFunctions(conn, names);
  if (!reaching) return fail(reaching.error());
  // Such a name after a dot is still no call where it is a column of every relation it may
  // stand for.
  std::vector<std::string> columns;
  std::vector<std::string> relations;
  for (std::size_t index : *reaching) {
    if (index < found.calls.size()) return fail(refused);
    const AttributeName& attribute = found.attributes[index - found.calls.size()];
    if (attribute.relations.empty()) return fail(refused);
    for (const std::string& relation : attribute.relations) {
      columns.push_back(attribute.name);
      relations.push_back(relation);
    }
  }
  if (columns.empty()) return {};
  const std::array<std::string, 2> params = {arrayLiteral(columns), arrayLiteral(relations)};
  Result<std::optional<pgwire::Row>> missing = conn.QueryRowParams(kNotAColumn, params);
  if (!missing) return fail(missing.error());
  if (*missing) return fail(refused);
  return {};
}

}  // namespace scanlume::managercore
