#pragma once

// The guard and the binder of the SQL that relay jobs of the cloud delivery service bring: one
// read-only statement, its typed arguments written into it as SQL literals. The guard is the
// first filter only: what the statement is and what it calls is judged by the server's own
// analysis (relay_sql_analysis.h), and it runs in a read-only transaction that is always
// rolled back, under a role that should hold no right beyond SELECT.

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/value.h"

namespace scanlume::managercore {

inline constexpr std::size_t kRelaySQLMaxBytes = 262'144;
inline constexpr std::size_t kRelayMaxArgs = 64;
// The statement with its arguments written into it, at the most.
inline constexpr std::size_t kRelayBoundSQLMaxBytes = 1'048'576;

// The statement without its trailing semicolons when it is one SELECT or WITH statement that
// names none of the words of writing or session commands (found anywhere, literals included)
// and holds no run of operator characters longer than the server's scanner reads quickly;
// else "relay_multiple_statements_forbidden", "relay_select_only" or
// "relay_read_only_violation" (with what the run is, for a long one).
Result<std::string> checkReadOnlySQL(std::string_view sql);

// Every placeholder $N (N from 1) replaced by argument N rendered with renderSQLArg; every
// argument is rendered, used or not. "relay_placeholder_in_literal" when a $N stands inside a
// string, a quoted identifier, a comment or a name; "relay_missing_arg" when a placeholder has
// no argument.
Result<std::string> bindSQLArgs(std::string_view sql, const json::Array& args);

// One argument {"t": type, "v": value} as an SQL literal: int, str (an escape string), bool,
// null, array (of arguments), bytes (hex), float, decimal.
Result<std::string> renderSQLArg(const json::Value& arg);

}  // namespace scanlume::managercore
