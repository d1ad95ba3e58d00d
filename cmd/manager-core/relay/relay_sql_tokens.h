#pragma once

// Relay SQL's code as the tokens the guard reads: the lexer's runs (relay_sql_lexer.h) without
// spaces and comments, names folded as the server folds a bare one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

enum class SqlTokenKind { name, quotedName, number, literal, open, close, dot, comma, cast, other };

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::other;
  // A bare name lower-cased in ASCII; a quoted name without its quotes; one byte of punctuation.
  std::string text;
  // The token as the statement writes it, for the server to read again.
  std::string_view raw;
};

// The tokens of the code; "f /* x */ (" reads like "f(". The raw views point into `sql`.
std::vector<SqlToken> sqlTokens(std::string_view sql);

// For every "(" its ")"; none when it never closes.
std::vector<std::optional<std::size_t>> closingParentheses(const std::vector<SqlToken>& code);

bool isName(const SqlToken& token);
bool isWord(const SqlToken& token, std::string_view word);
bool isPunctuation(const SqlToken& token, std::string_view text);

}  // namespace scanlume::managercore
