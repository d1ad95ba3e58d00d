#pragma once

// SQL read by PostgreSQL 15's own parser: the raw parse tree, before the server looks up any
// name, as the JSON that the parser's library writes (one object per node, keyed by the node's
// type: {"SelectStmt": {...}}; fields that hold a node of one fixed type hold its body alone).
//
// The parser assumes standard_conforming_strings on, cuts names at 63 bytes of UTF-8 and folds
// only ASCII letters of unquoted names: a session that reads the same text otherwise may read
// other names, and a server of another version may know another grammar.

#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/value.h"

namespace scanlume::pgparse {

// {"version": ..., "stmts": [{"stmt": node, ...}, ...]}, or the parser's syntax error. A tree
// nested deeper than `maxDepth` JSON levels is refused too.
Result<json::Value> parseTree(std::string_view sql, int maxDepth = 1000);

}  // namespace scanlume::pgparse
