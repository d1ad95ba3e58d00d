#pragma once

// The functions relay SQL may call. A list of dangerous functions cannot keep up with the
// server's thousands (and with the extensions a store may add), so the relay names the few its
// queries need and refuses every other call the server's analysis of the statement shows
// (relay_sql_analysis.h).

#include <span>
#include <string_view>

namespace scanlume::managercore {

// The allowed functions, by their names in pg_catalog: aggregates and window functions, casts
// in function form, and the plain functions of strings, numbers, dates, arrays and JSON. None
// of them writes, waits, reads files or settings, or runs SQL given as text. Sorted.
std::span<const std::string_view> relayAllowedFunctions();

}  // namespace scanlume::managercore
