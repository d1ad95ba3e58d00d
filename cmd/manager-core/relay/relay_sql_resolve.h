#pragma once

// What the relay's session itself says about the functions a guarded statement's names reach:
// the text shows a name, the search_path and the catalog decide which function it is.

#include <string_view>

#include "internal/errors/error.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {

// Asks the session's catalog, before the statement runs in it, whether a name of the statement
// could reach a function that is not an allowed one of pg_catalog: an allowed name that another
// schema of the search_path also holds (its overload may be the better match), or a name after
// a "." that a function of the search_path takes as a call on what stands before the dot, unless
// it is a column of every relation that may stand there (relay_sql_calls.h). Either, and a
// statement the check cannot read, is "relay_read_only_violation" of kind forbidden; a failed
// query is returned as it is.
Result<void> checkFunctionResolution(pgwire::Conn& conn, std::string_view sql);

}  // namespace scanlume::managercore
