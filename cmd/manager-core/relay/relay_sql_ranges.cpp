#include "cmd/manager-core/relay/relay_sql_ranges.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "cmd/manager-core/relay/relay_sql_lexer.h"
#include "internal/text/ascii.h"

namespace scanlume::managercore {
namespace {

using Kind = SqlTokenKind;

// A name of fewer characters is never cut: the server keeps 63 bytes of a name, and a
// character takes at most 4 bytes in any encoding a database may have.
constexpr std::size_t kUncutChars = 15;

// Words that begin a FROM item but name no relation there: a query, or a value the server
// computes (FROM current_date).
constexpr auto kNoRelation = std::to_array<std::string_view>({
    "current_catalog",
    "current_date",
    "current_role",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "localtime",
    "localtimestamp",
    "select",
    "session_user",
    "system_user",
    "table",
    "user",
    "values",
    "with",
});
static_assert(std::ranges::is_sorted(kNoRelation));

// Words that may follow a FROM item where a bare alias could stand.
constexpr auto kNoAlias = std::to_array<std::string_view>({
    "cross", "except",      "fetch", "for",   "full",    "group",  "having", "inner", "intersect",
    "into",  "join",        "left",  "limit", "natural", "offset", "on",     "order", "returning",
    "right", "tablesample", "union", "using", "where",   "window", "with",
});
static_assert(std::ranges::is_sorted(kNoAlias));

// Words after which a comma no longer separates FROM items.
constexpr auto kClauseEnds = std::to_array<std::string_view>({
    "except",
    "fetch",
    "for",
    "group",
    "having",
    "intersect",
    "into",
    "limit",
    "offset",
    "order",
    "returning",
    "table",
    "union",
    "values",
    "where",
    "window",
    "with",
});
static_assert(std::ranges::is_sorted(kClauseEnds));

bool oneOf(std::span<const std::string_view> words, const SqlToken& token) {
  return token.kind == Kind::name && std::ranges::binary_search(words, token.text);
}

// Names that the server may read as one name have one key: letter case is set aside (a
// database of a single-byte encoding folds its own letters as well), every non-ASCII character
// counts as any other, and a name of 15 characters or more may have been cut after its first 15.
std::string nameKey(const SqlToken& token) {
  std::string key;
  std::size_t chars = 0;
  for (char c : token.text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    if (chars == kUncutChars) break;
    key += byte < 0x80 ? text::lowerAscii(c) : '\x80';
    ++chars;
  }
  if (chars == kUncutChars) key += '\x01';
  return key;
}

// The alias of a FROM item whose name or parenthesis ends before `at`.
std::optional<std::size_t> aliasAt(const std::vector<SqlToken>& code, std::size_t at) {
  if (at >= code.size()) return std::nullopt;
  if (isWord(code[at], "as")) {
    if (at + 1 < code.size() && isName(code[at + 1])) return at + 1;
    return std::nullopt;
  }
  if (code[at].kind == Kind::quotedName) return at;
  if (code[at].kind == Kind::name && !oneOf(kNoAlias, code[at])) return at;
  return std::nullopt;
}

}  // namespace

RangeNames::RangeNames(const std::vector<SqlToken>& code)
    : code_(code),
      closing_(closingParentheses(code)),
      inRelation_(code.size()),
      binds_(code.size()),
      itemOpen_(code.size()) {
  enum class Clause { other, select, from };
  std::vector<Clause> clauses{Clause::other};
  for (std::size_t i = 0; i < code.size(); ++i) {
    const SqlToken& token = code[i];
    if (token.kind == Kind::open || isPunctuation(token, "[")) {
      clauses.push_back(itemOpen_[i] ? Clause::from : Clause::other);
      if (itemOpen_[i]) readItem(i + 1);
      continue;
    }
    if (token.kind == Kind::close || isPunctuation(token, "]")) {
      if (clauses.size() > 1) clauses.pop_back();
      continue;
    }
    Clause& clause = clauses.back();
    if (token.kind == Kind::comma) {
      if (clause == Clause::from) readItem(i + 1);
    } else if (isWord(token, "select")) {
      clause = Clause::select;
    } else if (isWord(token, "from")) {
      // IS DISTINCT FROM compares; every other FROM of an expression stands in parentheses.
      if (clause == Clause::select && !(i > 0 && isWord(code[i - 1], "distinct"))) {
        clause = Clause::from;
        readItem(i + 1);
      }
    } else if (isWord(token, "join")) {
      if (clause == Clause::from) readItem(i + 1);
    } else if (oneOf(kClauseEnds, token) &&
               !(i + 1 < code.size() && isWord(code[i + 1], "ordinality"))) {
      clause = Clause::other;
    }
  }
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool qualifies = i + 1 < code.size() && code[i + 1].kind == Kind::dot;
    if (isName(code[i]) && !inRelation_[i] && !binds_[i] && !qualifies) {
      unknown_.insert(nameKey(code[i]));
    }
  }
}

void RangeNames::readItem(std::size_t first) {
  const std::size_t n = code_.size();
  std::size_t i = first;
  while (i < n && (isWord(code_[i], "lateral") || isWord(code_[i], "only"))) ++i;
  if (i >= n) return;
  if (code_[i].kind == Kind::open) {
    itemOpen_[i] = true;
    return;
  }
  if (!isName(code_[i]) || oneOf(kNoRelation, code_[i])) return;
  if (isWord(code_[i], "rows") && i + 1 < n && isWord(code_[i + 1], "from")) {
    readFunctionItem(i + 2);  // ROWS FROM (f(...), g(...))
    return;
  }
  std::size_t last = i;
  while (last + 2 < n && code_[last + 1].kind == Kind::dot && isName(code_[last + 2])) last += 2;
  std::size_t next = last + 1;
  if (next < n && code_[next].kind == Kind::open) {
    readFunctionItem(next);
    return;
  }
  if (last - i > 4) return;
  std::string relation;
  for (std::size_t k = i; k <= last; k += 2) {
    inRelation_[k] = true;
    if (!relation.empty()) relation += '.';
    relation += code_[k].raw;
  }
  if (next < n && isPunctuation(code_[next], "*")) ++next;
  const std::optional<std::size_t> alias = aliasAt(code_, next);
  // Column aliases rename the relation's columns.
  if (alias && *alias + 1 < n && code_[*alias + 1].kind == Kind::open) return;
  const std::size_t name = alias.value_or(last);
  binds_[name] = true;
  bindings_.emplace(nameKey(code_[name]),
                    Binding{std::move(relation), last == i ? nameKey(code_[i]) : std::string()});
}

void RangeNames::readFunctionItem(std::size_t open) {
  const std::size_t n = code_.size();
  if (open >= n || code_[open].kind != Kind::open) return;
  // Without an alias the server names the item itself, after the function or after a type the
  // statement need not spell (FROM CAST(7 AS int) goes by int4).
  std::size_t end = closing_[open] ? *closing_[open] + 1 : n;
  if (end + 1 < n && isWord(code_[end], "with") && isWord(code_[end + 1], "ordinality")) end += 2;
  if (!aliasAt(code_, end)) unnamedItems_ = true;
}

bool RangeNames::inRelation(std::size_t token) const {
  return inRelation_[token];
}

std::vector<std::string> RangeNames::relationsOf(std::size_t token) const {
  const SqlToken& qualifier = code_[token];
  // The server's own names of FROM items (*VALUES*) are no names a statement writes bare.
  if (unnamedItems_ || !std::ranges::all_of(qualifier.text, isSqlNameByte)) return {};
  const std::string key = nameKey(qualifier);
  if (unknown_.contains(key)) return {};
  std::vector<std::string> relations;
  auto [begin, end] = bindings_.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    const Binding& binding = it->second;
    // A WITH query of that name would stand in for the relation.
    if (!binding.bareRelation.empty() && unknown_.contains(binding.bareRelation)) return {};
    if (std::ranges::find(relations, binding.relation) == relations.end()) {
      relations.push_back(binding.relation);
    }
  }
  return relations;
}

}  // namespace scanlume::managercore
