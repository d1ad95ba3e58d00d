/*
 * Turns a SQL statement into a flat token list and offers small tests on the tokens. sqlTokens
 * walks the lexer's runs from left to right, drops spaces and comments, and gives each remaining
 * run a kind, a text to compare and a raw view. closingParentheses then works on that list, so its
 * indexes are token positions and not byte offsets.
 */
#include "cmd/manager-core/relay/relay_sql_tokens.h"

#include "cmd/manager-core/relay/relay_sql_lexer.h"
#include "internal/text/ascii.h"

namespace scanlume::managercore {
namespace {

std::string unquotedName(std::string_view quoted) {
  std::string name;
  // Starts past the opening quote. A doubled quote steps i onto its second half, which is kept
  // once, so "a""b" gives a"b; a single quote ends the name, and without one the name runs to the
  // end.
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    if (quoted[i] == '"' && (i + 1 == quoted.size() || quoted[++i] != '"')) break;
    name += quoted[i];
  }
  return name;
}

SqlTokenKind punctuationKind(char c) {
  switch (c) {
    case '(':
      return SqlTokenKind::open;
    case ')':
      return SqlTokenKind::close;
    case '.':
      return SqlTokenKind::dot;
    case ',':
      return SqlTokenKind::comma;
    default:
      return SqlTokenKind::other;
  }
}

}  // namespace

std::vector<SqlToken> sqlTokens(std::string_view sql) {
  std::vector<SqlToken> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const SqlRun run = sqlRunAt(sql, i);
    const std::string_view text = sql.substr(i, run.end - i);
    switch (run.kind) {
      case SqlRunKind::space:
      case SqlRunKind::comment:
        break;
      case SqlRunKind::string:
        // The text stays empty, so a string's content can't pass for a keyword; only raw holds it.
        out.push_back({SqlTokenKind::literal, {}, text});
        break;
      case SqlRunKind::quotedName:
        out.push_back({SqlTokenKind::quotedName, unquotedName(text), text});
        break;
      case SqlRunKind::placeholder:
        out.push_back({SqlTokenKind::number, {}, text});
        break;
      case SqlRunKind::word: {
        const char first = text.front();
        const bool number = (first >= '0' && first <= '9') || first == '$';
        out.push_back(
            {number ? SqlTokenKind::number : SqlTokenKind::name, text::toLowerAscii(text), text});
        break;
      }
      case SqlRunKind::other:
        // The lexer hands over one colon at a time, so a pair is joined here; i then skips both
        // bytes, and continue keeps the step below from setting it back.
        if (text == ":" && run.end < sql.size() && sql[run.end] == ':') {
          out.push_back({SqlTokenKind::cast, {}, sql.substr(i, 2)});
          i = run.end + 1;
          continue;
        }
        out.push_back({punctuationKind(text.front()), std::string(text), text});
        break;
    }
    i = run.end;
  }
  return out;
}

std::vector<std::optional<std::size_t>> closingParentheses(const std::vector<SqlToken>& code) {
  std::vector<std::optional<std::size_t>> closing(code.size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i].kind == SqlTokenKind::open) {
      open.push_back(i);
    } else if (code[i].kind == SqlTokenKind::close && !open.empty()) {
      closing[open.back()] = i;
      open.pop_back();
    }
  }
  return closing;
}

bool isName(const SqlToken& token) {
  return token.kind == SqlTokenKind::name || token.kind == SqlTokenKind::quotedName;
}

bool isWord(const SqlToken& token, std::string_view word) {
  // The word must be given in lower case; a quoted name never matches, even with the same letters.
  return token.kind == SqlTokenKind::name && token.text == word;
}

bool isPunctuation(const SqlToken& token, std::string_view text) {
  // Parentheses, dots, commas and casts have their own kinds, so they never match here.
  return token.kind == SqlTokenKind::other && token.text == text;
}

}  // namespace scanlume::managercore
