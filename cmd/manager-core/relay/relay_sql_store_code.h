#pragma once

// Whether what a statement's analysed tree reaches brings the server to run code of the store's
// own: functions the server calls on its own behalf, for operators, casts and types, that no
// call in the tree names.
//
// PostgreSQL's objects (initdb's) are the server's own. So are an installed extension's types:
// their input and output, the functions of their operator families, and the operators and
// implicit casts that are members of the same extension (pg_depend's extension membership);
// so are an extension's operator families with the extension's own functions and operators in
// them, whatever types they work on. An extension's function called by name is held against
// the list as any other. Anything else made after initdb is the store's.

#include "cmd/manager-core/relay/relay_sql_builtins.h"
#include "cmd/manager-core/relay/relay_sql_server_tree.h"
#include "internal/errors/error.h"

namespace scanlume::pgwire {
class Conn;
}  // namespace scanlume::pgwire

namespace scanlume::managercore {

// True when the statement reaches the store's code: an operator or an operator's function of
// the store's; a cast of the store's; an operator family holding an operator the statement
// uses, the default btree or hash class of a type it makes or reads (with its fields, elements
// and base types), or the class of an index on a table it reads (with its partitions,
// inheritance children and the tables its views read), whose functions or operators are the
// store's (PostgreSQL's own comparisons of arrays and rows, GREATEST and LEAST, sorts, hashes,
// merge joins, index scans and the index conditions the planner derives call them); a
// value of a pseudo-type such as anyarray, whose real type the tree cannot show; a type of the
// store's whose input or output are the store's; a type with the store's cast to JSON beside a
// JSON function; or a domain with checks among the values it makes. Asked of the server on
// `conn`, in the statement's transaction.
Result<bool> reachesStoreCode(pgwire::Conn& conn, const ServerTreeReach& reach,
                              const BuiltinCallsVerdict& calls);

}  // namespace scanlume::managercore
