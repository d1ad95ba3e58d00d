#pragma once

// What a store's server answers about its own built-in functions, kept for the relay's check of
// every later job. Objects that initdb made have ids below 16384 and are the same for every
// server of one version, so per server (its address, database and version) one query tells
// which of them are listed functions of pg_catalog, which of those are JSON functions, and
// which are the functions of initdb's casts. A call of a later object is never among them: a
// store's or an extension's function called by name is refused, even one made in pg_catalog,
// but for an extension's own min and max of its own type (asked of the server for the
// statement); a later cast is left to the question of the store's code (relay_sql_store_code.h).

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "internal/errors/error.h"
#include "internal/pgwire/messages.h"
#include "internal/sync/mutex.h"

namespace scanlume::pgwire {
class Conn;
}  // namespace scanlume::pgwire

namespace scanlume::managercore {

// A parameter of an array type as the server reads it: {"a","b"}, for ids and plain names.
template <class Items>
std::string textArrayLiteral(const Items& items) {
  std::string literal = "{";
  for (const auto& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += fmt::format("\"{}\"", item);
  }
  return literal + "}";
}

// The ids of an oid[] column of `row` as the server writes it ({1,2,3}), added to `out`.
Result<void> readIds(const pgwire::Row& row, std::string_view column,
                     std::unordered_set<std::uint32_t>& out);

// Whether the calls a statement makes may run, and which of its casts are no initdb's.
struct BuiltinCallsVerdict {
  // Every call a listed function of pg_catalog, or an extension's own min or max of its type.
  bool listed = false;
  // A call is a JSON function (which calls the casts of the values it is given to JSON).
  bool json = false;
  // The functions of casts that are none of initdb's: an extension's, or the store's.
  std::vector<std::uint32_t> otherCasts;
};

// Shared by the relay's jobs, whatever thread runs them; holds a few servers at the most.
class RelayBuiltins {
 public:
  // Asks the server on `conn` only the first time for its address, database and
  // `serverVersion`.
  Result<BuiltinCallsVerdict> judge(pgwire::Conn& conn, std::string_view serverVersion,
                                    const ServerTreeReach& reach) const;

 private:
  struct Known {
    std::unordered_set<std::uint32_t> listed;
    std::unordered_set<std::uint32_t> json;
    std::unordered_set<std::uint32_t> casts;
  };
  struct Server {
    std::string key;
    std::shared_ptr<const Known> known;
  };

  static Result<Known> ask(pgwire::Conn& conn);
  Result<std::shared_ptr<const Known>> known(pgwire::Conn& conn,
                                             std::string_view serverVersion) const;

  mutable sync::Mutex mutex_;
  mutable std::vector<Server> servers_ GUARDED_BY(mutex_);
};

}  // namespace scanlume::managercore
