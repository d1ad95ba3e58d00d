#include "cmd/manager-core/relay/relay_sql_resolve.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_calls.h"

namespace scanlume::managercore {
namespace {

// $1: listed functions called without a schema; $2: names after a dot; $3 and $4: pairs of a
// name's position in $2 and a relation it may be a column of; $5: the listed functions. Every
// name is written as in the statement, and the server folds and cuts it as it reads the
// statement. A name after a dot is no call when it is a column of every relation it may stand
// for; it is looked up as a function otherwise. A listed name must reach nothing outside
// pg_catalog; any other name must reach no function that takes one argument, which is what
// t.f and (x).f call. Only the schemas of the search_path are searched for a name that has
// none.
constexpr std::string_view kOffendingFunction =
    "WITH attribute AS ("
    " SELECT a.i, (pg_catalog.parse_ident(a.written))[1]::pg_catalog.name AS name"
    " FROM pg_catalog.unnest($2::pg_catalog.text[]) WITH ORDINALITY AS a(written, i)"
    "), qualifier AS ("
    " SELECT q.i, pg_catalog.to_regclass(q.relation) AS relation"
    " FROM ROWS FROM (pg_catalog.unnest($3::pg_catalog.int8[]),"
    " pg_catalog.unnest($4::pg_catalog.text[])) AS q(i, relation)"
    "), looked_up AS ("
    " SELECT (pg_catalog.parse_ident(c.written))[1]::pg_catalog.name AS name"
    " FROM pg_catalog.unnest($1::pg_catalog.text[]) AS c(written)"
    " UNION SELECT a.name FROM attribute a"
    " WHERE NOT EXISTS (SELECT FROM qualifier q WHERE q.i = a.i)"
    " OR EXISTS (SELECT FROM qualifier q WHERE q.i = a.i AND NOT EXISTS ("
    " SELECT FROM pg_catalog.pg_attribute c WHERE c.attrelid = q.relation"
    " AND c.attname = a.name AND c.attnum > 0 AND NOT c.attisdropped))"
    ")"
    " SELECT p.proname::pg_catalog.text AS name FROM pg_catalog.pg_proc p"
    " JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace"
    " WHERE p.proname = ANY (ARRAY(SELECT name FROM looked_up))"
    " AND n.nspname = ANY (pg_catalog.current_schemas(true))"
    " AND CASE WHEN p.proname = ANY ($5::pg_catalog.name[])"
    " THEN n.nspname <> 'pg_catalog'"
    " ELSE p.pronargs >= 1 AND p.pronargs - p.pronargdefaults <= 1 END"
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

}  // namespace

Result<void> checkFunctionResolution(pgwire::Conn& conn, std::string_view sql) {
  const SearchPathNames found = searchPathNames(sql);
  if (found.calls.empty() && found.attributes.empty()) return {};
  std::vector<std::string> attributes;
  std::vector<std::string> positions;
  std::vector<std::string> relations;
  for (const AttributeName& attribute : found.attributes) {
    attributes.push_back(attribute.name);
    for (const std::string& relation : attribute.relations) {
      positions.push_back(std::to_string(attributes.size()));
      relations.push_back(relation);
    }
  }
  const std::array<std::string, 5> params = {
      arrayLiteral(found.calls), arrayLiteral(attributes), arrayLiteral(positions),
      arrayLiteral(relations), arrayLiteral(relayAllowedFunctions())};
  Result<std::optional<pgwire::Row>> offending = conn.QueryRowParams(kOffendingFunction, params);
  if (!offending) return fail(offending.error());
  if (*offending) return fail("relay_read_only_violation", ErrorKind::forbidden);
  return {};
}

}  // namespace scanlume::managercore
