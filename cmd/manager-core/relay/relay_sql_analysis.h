#pragma once

// The relay's check of what a statement calls, made by the store's server itself: inside the
// job's transaction, read-only from its start, the statement is the extended protocol's
// unnamed prepared statement, and the server's analysed tree of it (sent as a notice with
// debug_print_parse on) names every function, operator, cast and type the statement reaches,
// bound as the server binds it, in the database's own encoding and the session's search_path.
// Parsing neither plans nor runs the statement, and writes nothing to the store's database.
// The server writes its trees to its log too: they are on for the statement's Parse and Bind
// only, so one job writes about its own statement's tree there.
//
// What the tree does not show stays with the role's rights: the functions inside views the
// statement reads, row-level security policies, foreign tables.

#include <string_view>

#include "cmd/manager-core/relay/relay_sql_builtins.h"
#include "internal/errors/error.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {

// Begins the job's read-only transaction on `conn` (which the caller rolls back) and parses the
// statement (bound, first filtered by checkReadOnlySQL) as the unnamed prepared statement. It
// is refused with "relay_read_only_violation" of kind forbidden when it is not one plain
// SELECT (SELECT INTO, row locks), reaches a function off the list, the store's code
// (`reachesStoreCode`), a cast to a domain of the store's, or a node the check does not know;
// also, saying why, when the tree it reads is not proven the statement's own: the server's
// display routine sent no tree, more than one, one past the size the check reads or one whose
// lines do not rebuild; the settings of the trees changed during the Parse; or the tree's top
// query does not span the text sent or its result columns differ from the statement's
// description. The server's own error on the statement (a syntax error, a missing column) comes
// back as it is. What the server's built-in functions are comes from `builtins`.
// Between this and bindAnalysedStatement, only parameterised queries (which leave the unnamed
// statement alone) may run on `conn`.
Result<void> checkServerAnalysis(pgwire::Conn& conn, std::string_view sql,
                                 const RelayBuiltins& builtins);

// Binds the checked statement to the unnamed portal, for the caller to execute: true. False,
// with nothing run and the connection in step for a rollback, when the server analyses it again
// as it binds it (what changed in the catalog meanwhile could change what it calls).
Result<bool> bindAnalysedStatement(pgwire::Conn& conn);

// What the server did to a statement it analysed again at each bind (no refusal of the check:
// the job answers it as the server's).
Error analysedAgainError();

}  // namespace scanlume::managercore
