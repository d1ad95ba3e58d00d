#include "cmd/manager-core/relay/relay_sql_lexer.h"

#include <algorithm>
#include <cctype>

namespace scanlume::managercore {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Letters, digits, "_", "$" and every byte of a non-ASCII letter.
bool isSqlNameByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || c == '_' || c == '$' || byte >= 0x80;
}

// Past the closing quote of the quoted run that opens at `begin` (a doubled quote stays
// inside; with backslash escapes a backslash takes the next byte along); the end of the text
// when it never closes.
std::size_t quotedEnd(std::string_view sql, std::size_t begin, bool backslashEscapes) {
  const char quote = sql[begin];
  std::size_t i = begin + 1;
  while (i < sql.size()) {
    if (backslashEscapes && sql[i] == '\\') {
      i += 2;
    } else if (sql[i] != quote) {
      ++i;
    } else if (i + 1 < sql.size() && sql[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return sql.size();
}

std::size_t blockCommentEnd(std::string_view sql, std::size_t begin) {
  std::size_t depth = 0;
  std::size_t i = begin;
  while (i + 1 < sql.size()) {
    if (sql.substr(i, 2) == "/*") {
      ++depth;
      i += 2;
    } else if (sql.substr(i, 2) == "*/") {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// The opening "$tag$" (or "$$") of a dollar-quoted string at `begin`, else empty.
std::string_view dollarTag(std::string_view sql, std::size_t begin) {
  std::size_t i = begin + 1;
  if (i < sql.size() && !isDigit(sql[i])) {
    while (i < sql.size() && sql[i] != '$' && isSqlNameByte(sql[i])) ++i;
  }
  if (i >= sql.size() || sql[i] != '$') return {};
  return sql.substr(begin, i + 1 - begin);
}

}  // namespace

SqlRun sqlRunAt(std::string_view sql, std::size_t begin) {
  const char c = sql[begin];
  const std::string_view rest = sql.substr(begin);
  std::size_t end = begin + 1;
  if (c == '$' && end < sql.size() && sql[end] >= '1' && sql[end] <= '9') {
    while (end < sql.size() && isDigit(sql[end])) ++end;
    return {SqlRunKind::placeholder, end};
  }
  if (c == '\'') {
    const bool escapeString = begin > 0 && (sql[begin - 1] == 'e' || sql[begin - 1] == 'E') &&
                              (begin < 2 || !isSqlNameByte(sql[begin - 2]));
    return {SqlRunKind::string, quotedEnd(sql, begin, escapeString)};
  }
  if (c == '"') return {SqlRunKind::quotedName, quotedEnd(sql, begin, false)};
  if (rest.starts_with("--")) {
    return {SqlRunKind::comment, std::min(sql.find_first_of("\r\n", begin), sql.size())};
  }
  if (rest.starts_with("/*")) return {SqlRunKind::comment, blockCommentEnd(sql, begin)};
  if (c == '$') {
    if (std::string_view tag = dollarTag(sql, begin); !tag.empty()) {
      const std::size_t close = sql.find(tag, begin + tag.size());
      return {SqlRunKind::string,
              close == std::string_view::npos ? sql.size() : close + tag.size()};
    }
  }
  if (isSqlNameByte(c)) {
    while (end < sql.size() && isSqlNameByte(sql[end])) ++end;
    return {SqlRunKind::word, end};
  }
  if (std::isspace(static_cast<unsigned char>(c))) {
    while (end < sql.size() && std::isspace(static_cast<unsigned char>(sql[end]))) ++end;
    return {SqlRunKind::space, end};
  }
  return {SqlRunKind::other, end};
}

}  // namespace scanlume::managercore
