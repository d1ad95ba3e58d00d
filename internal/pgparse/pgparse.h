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

// {"version": ..., "stmts": [{"stmt": node, ...}, ...]}. The grammar's own refusal (a syntax
// error, or a nesting past its parser's 10,000 states) comes back in the server's own words
// with the kind invalidInput; a tree nested deeper than `maxDepth` JSON levels is refused with
// the kind tooLarge, before any of it is built. The parse runs on a stack sized for the text,
// so no text ends the process; the caller walks the tree on its own stack, which the cap keeps
// within reach: 6,000 levels hold a sum of 2,995 terms, sub-selects 855 deep in a select list
// or 1,197 deep in FROM.
Result<json::Value> parseTree(std::string_view sql, int maxDepth = 6000);

}  // namespace scanlume::pgparse
