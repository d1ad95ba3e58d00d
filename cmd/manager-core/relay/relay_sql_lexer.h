#pragma once

// Relay SQL cut into the runs the server's lexer sees, as the relay's session reads it
// (standard strings keep their backslashes; E'...' strings take backslash escapes): what is
// code, and what is a string, a quoted identifier or a comment that only looks like code.

#include <cstddef>
#include <string_view>

namespace scanlume::managercore {

enum class SqlRunKind {
  space,
  comment,      // -- to the line end, or a nested /* */
  string,       // '...', E'...', $tag$...$tag$ (a prefix letter such as E is a word of its own)
  quotedName,   // "..."
  word,         // a run of name bytes: an identifier, a keyword, or a number with what sticks to it
  placeholder,  // $N, N from 1
  other,        // one byte of punctuation or an operator
};

struct SqlRun {
  SqlRunKind kind = SqlRunKind::other;
  std::size_t end = 0;  // past the run; a run that never closes ends with the text
};

// The run that begins at `begin` (< sql.size()).
SqlRun sqlRunAt(std::string_view sql, std::size_t begin);

}  // namespace scanlume::managercore
