#include "cmd/manager-core/relay/relay_sql_builtins.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "cmd/manager-core/relay/relay_sql_calls.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

// Servers kept at the most; a store has one, a test run a few.
constexpr std::size_t kMaxServers = 4;

// $1 the listed names, $2 the first id of an object made after initdb: initdb's listed
// functions of pg_catalog apart from the JSON functions, the JSON functions, and the functions
// of initdb's casts.
constexpr std::string_view kBuiltins =
    "SELECT COALESCE((SELECT pg_catalog.array_agg(p.oid) FROM pg_catalog.pg_proc p"
    " WHERE p.oid < $2::pg_catalog.oid"
    " AND p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace"
    " AND p.proname = ANY ($1::pg_catalog.name[])"
    " AND NOT p.proname OPERATOR(pg_catalog.~~) '%json%'), '{}') AS listed,"
    " COALESCE((SELECT pg_catalog.array_agg(p.oid) FROM pg_catalog.pg_proc p"
    " WHERE p.oid < $2::pg_catalog.oid"
    " AND p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace"
    " AND p.proname = ANY ($1::pg_catalog.name[])"
    " AND p.proname OPERATOR(pg_catalog.~~) '%json%'), '{}') AS json,"
    " COALESCE((SELECT pg_catalog.array_agg(DISTINCT k.castfunc) FROM pg_catalog.pg_cast k"
    " WHERE k.oid < $2::pg_catalog.oid AND k.castfunc <> 0), '{}') AS casts";

// $1 the calls that are not initdb's, $2 the first id of an object made after initdb. True when
// each is an extension's own min or max of one of that extension's types (citext's), as
// PostgreSQL's own are of its types: an ordinary aggregate of one argument of the type it
// returns, whose functions and sort operator are initdb's or the same extension's.
constexpr std::string_view kExtensionsOwnMinMax = R"(
SELECT NOT EXISTS (SELECT FROM pg_catalog.unnest($1::pg_catalog.oid[]) x(f) WHERE NOT EXISTS (
  SELECT FROM pg_catalog.pg_proc p
  JOIN pg_catalog.pg_aggregate g ON g.aggfnoid = p.oid
  JOIN pg_catalog.pg_depend dp ON dp.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
    AND dp.objid = p.oid AND dp.objsubid = 0
    AND dp.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND dp.deptype = 'e'
  JOIN pg_catalog.pg_depend dt ON dt.classid = 'pg_catalog.pg_type'::pg_catalog.regclass
    AND dt.objid = p.prorettype AND dt.objsubid = 0 AND dt.refobjid = dp.refobjid
    AND dt.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND dt.deptype = 'e'
  WHERE p.oid = x.f AND p.proname IN ('min', 'max') AND p.prokind = 'a' AND g.aggkind = 'n'
    AND p.pronargs = 1 AND p.proargtypes[0] = p.prorettype AND NOT p.proretset
    AND NOT EXISTS (SELECT FROM (VALUES
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggtransfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggfinalfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggcombinefn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggserialfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggdeserialfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggmtransfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggminvtransfn::pg_catalog.oid),
        ('pg_catalog.pg_proc'::pg_catalog.regclass, g.aggmfinalfn::pg_catalog.oid),
        ('pg_catalog.pg_operator'::pg_catalog.regclass, g.aggsortop)) s(cls, o)
      WHERE s.o >= $2::pg_catalog.oid AND NOT EXISTS (
        SELECT FROM pg_catalog.pg_depend d
        WHERE d.classid = s.cls AND d.objid = s.o AND d.objsubid = 0
          AND d.refobjid = dp.refobjid
          AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
          AND d.deptype = 'e')))) AS own)";

}  // namespace

Result<void> readIds(const pgwire::Row& row, std::string_view column,
                     std::unordered_set<std::uint32_t>& out) {
  const auto found = row.find(column);
  if (found == row.end() || found->second.size() < 2 || found->second.front() != '{' ||
      found->second.back() != '}') {
    return fail(fmt::format("relay check: the server's {} ids do not read", column));
  }
  std::string_view rest = std::string_view(found->second).substr(1, found->second.size() - 2);
  while (!rest.empty()) {
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (error != std::errc() || (end != rest.data() + rest.size() && *end != ',')) {
      return fail(fmt::format("relay check: the server's {} ids do not read", column));
    }
    out.insert(id);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty()) rest.remove_prefix(1);
  }
  return {};
}

Result<RelayBuiltins::Known> RelayBuiltins::ask(pgwire::Conn& conn) {
  const std::array<std::string, 2> params = {textArrayLiteral(relayAllowedFunctions()),
                                             std::to_string(kFirstStoreObjectId)};
  Result<std::optional<pgwire::Row>> row = conn.QueryRowParams(kBuiltins, params);
  if (!row) return fail(row.error());
  if (!*row) return fail("relay check: the server named no built-in functions");
  Known known;
  for (auto [column, set] : {std::pair{"listed", &known.listed}, std::pair{"json", &known.json},
                             std::pair{"casts", &known.casts}}) {
    if (Result<void> read = readIds(**row, column, *set); !read) return fail(read.error());
  }
  return known;
}

Result<std::shared_ptr<const RelayBuiltins::Known>> RelayBuiltins::known(
    pgwire::Conn& conn, std::string_view serverVersion) const {
  const pgwire::ConnConfig& config = conn.config();
  const std::string key =
      fmt::format("{}\n{}\n{}\n{}", config.Host, config.Port, config.Database, serverVersion);
  {
    sync::Lock lock(mutex_);
    const auto found = std::ranges::find(servers_, key, &Server::key);
    if (found != servers_.end()) return found->known;
  }
  // Asked without the lock: a job of another thread waits for no server but its own.
  Result<Known> asked = ask(conn);
  if (!asked) return fail(asked.error());
  auto known = std::make_shared<const Known>(std::move(*asked));
  sync::Lock lock(mutex_);
  if (std::ranges::find(servers_, key, &Server::key) == servers_.end()) {
    if (servers_.size() >= kMaxServers) servers_.erase(servers_.begin());
    servers_.push_back({key, known});
  }
  return known;
}

Result<BuiltinCallsVerdict> RelayBuiltins::judge(pgwire::Conn& conn, std::string_view serverVersion,
                                                 const ServerTreeReach& reach) const {
  Result<std::shared_ptr<const Known>> known = this->known(conn, serverVersion);
  if (!known) return fail(known.error());
  const Known& builtins = **known;
  const auto json = [&](std::uint32_t id) { return builtins.json.contains(id); };
  std::vector<std::uint32_t> unlisted;
  std::ranges::copy_if(reach.calls, std::back_inserter(unlisted), [&](std::uint32_t id) {
    return !builtins.listed.contains(id) && !json(id);
  });
  BuiltinCallsVerdict verdict{.listed = unlisted.empty(),
                              .json = std::ranges::any_of(reach.calls, json),
                              .otherCasts = {}};
  if (!unlisted.empty() && std::ranges::all_of(unlisted, [](std::uint32_t id) {
        return id >= kFirstStoreObjectId;
      })) {
    const std::array<std::string, 2> params = {textArrayLiteral(unlisted),
                                               std::to_string(kFirstStoreObjectId)};
    Result<std::optional<pgwire::Row>> row = conn.QueryRowParams(kExtensionsOwnMinMax, params);
    if (!row) return fail(row.error());
    if (*row) {
      const auto own = (*row)->find("own");
      verdict.listed = own != (*row)->end() && own->second == "t";
    }
  }
  std::ranges::copy_if(reach.casts, std::back_inserter(verdict.otherCasts),
                       [&](std::uint32_t id) { return !builtins.casts.contains(id); });
  return verdict;
}

}  // namespace scanlume::managercore
