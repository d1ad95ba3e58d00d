#pragma once

// The relay's check of what a statement calls, made by the store's server itself: inside the
// job's transaction, before it turns read-only, the statement becomes the body of a temporary
// view, and the server's analysed tree of that view (pg_rewrite) names every function,
// operator, cast and type the statement reaches, bound as the server binds it, in the
// database's own encoding and the session's search_path. Creating a view neither plans nor
// runs its query.
//
// What the tree does not show stays with the role's rights: the functions inside views the
// statement reads, row-level security policies, foreign tables.

#include <string_view>

#include "cmd/manager-core/relay/relay_sql_builtins.h"
#include "internal/errors/error.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {

// Begins the job's transaction on `conn` (which the caller rolls back) and leaves it read-only
// for the statement to run in. The statement (bound, checked for its shape) is refused with
// "relay_read_only_violation" of kind forbidden when it reaches a function off the list, the
// store's code (`reachesStoreCode`), a cast to a domain of the store's, or a node the check does
// not know. A role that may not create temporary objects gets an error that says
// so; the server's own error on the statement (a missing column, say) comes back as it is.
// What the server's built-in functions are comes from `builtins`.
Result<void> checkServerAnalysis(pgwire::Conn& conn, std::string_view sql,
                                 const RelayBuiltins& builtins);

}  // namespace scanlume::managercore
