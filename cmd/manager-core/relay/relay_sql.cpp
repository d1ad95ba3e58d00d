#include "cmd/manager-core/relay/relay_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_lexer.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::managercore {
namespace {

// Words that begin a writing or session command; found anywhere, literals included.
constexpr std::array<std::string_view, 20> kForbiddenWords = {
    "insert",  "update",  "delete", "alter",  "drop",     "create", "copy",
    "call",    "do",      "grant",  "revoke", "truncate", "vacuum", "reindex",
    "cluster", "refresh", "listen", "notify", "set",      "reset"};

bool isWordByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isForbidden(std::string_view word) {
  return std::ranges::find(kForbiddenWords, word) != kForbiddenWords.end();
}

bool namesForbiddenWord(std::string_view sql) {
  const std::string lower = text::toLowerAscii(sql);
  // An identifier written with Unicode escapes could spell any name unseen, and its UESCAPE
  // clause would stand between a function's name and its parenthesis.
  if (lower.find("u&\"") != std::string::npos) return true;
  size_t i = 0;
  while (i < lower.size()) {
    if (!isWordByte(lower[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < lower.size() && isWordByte(lower[end])) ++end;
    if (isForbidden(std::string_view(lower.data() + i, end - i))) return true;
    i = end;
  }
  return false;
}

// The server's scanner reads a run of operator characters whole wherever one of its tokens
// begins in it: an operator, or a comment's opener, which reads on over the run (comment
// openers and closers are operator characters too). It keeps only the token and reads the
// rest of the run again for the next one, so its time grows with the square of a run that
// holds many tokens. Inside a comment only a nested opener reads on so. No query needs a long
// run.
constexpr std::size_t kOperatorRunMax = 256;

bool isOperatorByte(char c) {
  return std::string_view("~!@#^&|`?+-*/%<>=").find(c) != std::string_view::npos;
}

std::size_t operatorRunEnd(std::string_view sql, std::size_t begin) {
  std::size_t end = begin;
  while (end < sql.size() && isOperatorByte(sql[end])) ++end;
  return end;
}

bool holdsLongOperatorRun(std::string_view sql) {
  // Past the longest run read so far: a token that begins inside it reads less of it.
  std::size_t readTo = 0;
  const auto tooLong = [&](std::size_t tokenStart) {
    if (tokenStart < readTo) return false;
    readTo = operatorRunEnd(sql, tokenStart);
    return readTo - tokenStart > kOperatorRunMax;
  };
  for (std::size_t i = 0; i < sql.size();) {
    const SqlRun next = sqlRunAt(sql, i);
    if (next.kind == SqlRunKind::other && isOperatorByte(sql[i]) && tooLong(i)) return true;
    if (next.kind == SqlRunKind::comment && sql.substr(i, 2) == "/*") {
      for (std::size_t j = i; j + 1 < next.end;) {
        const std::string_view pair = sql.substr(j, 2);
        if (pair == "/*" && tooLong(j)) return true;
        j += pair == "/*" || pair == "*/" ? 2 : 1;
      }
    }
    i = next.end;
  }
  return false;
}

bool startsAsQuery(std::string_view sql) {
  for (std::string_view word : {"SELECT", "WITH"}) {
    if (sql.size() > word.size() && text::startsWithIgnoreAsciiCase(sql, word) &&
        (sql[word.size()] == ' ' || sql[word.size()] == '\n')) {
      return true;
    }
  }
  return false;
}

std::optional<int64_t> readInteger(std::string_view digits) {
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return {};
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return {};
  return value;
}

// A finite decimal number, and nothing an SQL reader could take for a word or an operator.
bool isDecimalNumber(std::string_view number) {
  std::string_view rest = number;
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  auto digitsRun = [&rest] {
    size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    rest.remove_prefix(n);
    return n;
  };
  size_t mantissa = digitsRun();
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    mantissa += digitsRun();
  }
  if (mantissa == 0) return false;
  if (rest.starts_with('e') || rest.starts_with('E')) {
    rest.remove_prefix(1);
    if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
    if (digitsRun() == 0) return false;
  }
  if (!rest.empty()) return false;
  double value = 0;
  const std::string_view plain = number.starts_with('+') ? number.substr(1) : number;
  auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  return error == std::errc() && end == plain.data() + plain.size() && std::isfinite(value);
}

bool isEvenHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An escape string literal: its meaning does not hang on the server's
// standard_conforming_strings, so a backslash in the text can never end the literal.
Result<std::string> stringLiteral(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return fail("relay_arg_invalid");
  std::string literal = "E'";
  for (char c : value) {
    if (c == '\'' || c == '\\') literal += c;
    literal += c;
  }
  return literal + "'";
}

struct Placeholder {
  size_t begin = 0;
  size_t end = 0;
  std::optional<size_t> number;  // empty: too large to hold
};

bool holdsPlaceholder(std::string_view span) {
  for (size_t i = 0; i + 1 < span.size(); ++i) {
    if (span[i] == '$' && span[i + 1] >= '1' && span[i + 1] <= '9') return true;
  }
  return false;
}

// The placeholders of the statement's code, walked as the server reads the text (a name runs
// over every name byte, so a "$" right after one belongs to it). A "$N" inside a string, a
// quoted identifier, a comment or a name would put the argument's literal inside that run,
// where it could end it: "relay_placeholder_in_literal".
Result<std::vector<Placeholder>> findPlaceholders(std::string_view sql) {
  std::vector<Placeholder> found;
  size_t i = 0;
  while (i < sql.size()) {
    const SqlRun run = sqlRunAt(sql, i);
    if (run.kind == SqlRunKind::placeholder) {
      std::optional<size_t> number;
      size_t value = 0;
      auto [stop, error] = std::from_chars(sql.data() + i + 1, sql.data() + run.end, value);
      if (error == std::errc() && stop == sql.data() + run.end) number = value;
      found.push_back({i, run.end, number});
    } else if (holdsPlaceholder(sql.substr(i, run.end - i))) {
      return fail("relay_placeholder_in_literal");
    }
    i = run.end;
  }
  return found;
}

}  // namespace

Result<std::string> checkReadOnlySQL(std::string_view sql) {
  std::string_view statement = text::trim(sql);
  while (statement.ends_with(';')) {
    statement.remove_suffix(1);
    statement = text::trim(statement);
  }
  if (statement.find(';') != std::string_view::npos) {
    return fail("relay_multiple_statements_forbidden");
  }
  if (!startsAsQuery(statement)) return fail("relay_select_only");
  if (namesForbiddenWord(statement)) return fail("relay_read_only_violation");
  if (holdsLongOperatorRun(statement)) {
    return fail(fmt::format(
        "relay_read_only_violation: sql holds a run of more than {} operator characters",
        kOperatorRunMax));
  }
  return std::string(statement);
}

Result<std::string> renderSQLArg(const json::Value& arg) {
  if (!arg.isObject()) return fail("relay_arg_invalid");
  const json::Value* v = arg.find("v");
  const std::string type = text::toLowerAscii(text::trim(json::defaultText(arg.find("t"))));
  if (type == "int") {
    std::optional<int64_t> n = readInteger(text::trim(json::defaultText(v)));
    if (!n) return fail("relay_int_invalid");
    return std::to_string(*n);
  }
  if (type == "str") return stringLiteral(json::defaultText(v));
  if (type == "bool") return std::string(v && v->isBool() && v->asBool() ? "TRUE" : "FALSE");
  if (type == "null") return std::string("NULL");
  if (type == "array") {
    if (!v || !v->isArray()) return fail("relay_array_invalid");
    std::string literal = "ARRAY[";
    for (const json::Value& item : v->asArray()) {
      Result<std::string> element = renderSQLArg(item);
      if (!element) return element;
      if (literal.size() > 6) literal += ',';
      literal += *element;
    }
    return literal + "]";
  }
  if (type == "bytes") {
    const std::string hex = text::toLowerAscii(text::trim(json::defaultText(v)));
    if (!isEvenHex(hex)) return fail("relay_bytea_invalid");
    return "decode('" + hex + "','hex')";
  }
  if (type == "float" || type == "decimal") {
    const std::string number(text::trim(json::defaultText(v)));
    if (!isDecimalNumber(number)) return fail("relay_number_invalid");
    return number;
  }
  return fail("relay_arg_type_unsupported");
}

Result<std::string> bindSQLArgs(std::string_view sql, const json::Array& args) {
  Result<std::vector<Placeholder>> found = findPlaceholders(sql);
  if (!found) return fail(found.error());
  const std::vector<Placeholder>& placeholders = *found;
  for (const Placeholder& p : placeholders) {
    if (!p.number || *p.number > args.size()) return fail("relay_missing_arg");
  }
  std::vector<std::string> literals;
  literals.reserve(args.size());
  for (const json::Value& arg : args) {
    Result<std::string> literal = renderSQLArg(arg);
    if (!literal) return literal;
    literals.push_back(std::move(*literal));
  }
  std::string bound;
  size_t copied = 0;
  for (const Placeholder& p : placeholders) {
    bound.append(sql.substr(copied, p.begin - copied));
    bound += literals[*p.number - 1];
    copied = p.end;
  }
  bound.append(sql.substr(copied));
  return bound;
}

}  // namespace scanlume::managercore
