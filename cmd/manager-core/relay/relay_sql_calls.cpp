#include "cmd/manager-core/relay/relay_sql_calls.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_ranges.h"
#include "cmd/manager-core/relay/relay_sql_tokens.h"

namespace scanlume::managercore {
namespace {

constexpr auto kAllowedFunctions = std::to_array<std::string_view>({
    "abs",
    "age",
    "array_agg",
    "array_append",
    "array_cat",
    "array_dims",
    "array_length",
    "array_lower",
    "array_ndims",
    "array_position",
    "array_positions",
    "array_prepend",
    "array_remove",
    "array_replace",
    "array_to_json",
    "array_to_string",
    "array_upper",
    "ascii",
    "avg",
    "bit_and",
    "bit_length",
    "bit_or",
    "bool_and",
    "bool_or",
    "btrim",
    "cardinality",
    "cbrt",
    "ceil",
    "ceiling",
    "char_length",
    "character_length",
    "chr",
    "concat",
    "concat_ws",
    "count",
    "cume_dist",
    "date",
    "date_bin",
    "date_part",
    "date_trunc",
    "decode",
    "degrees",
    "dense_rank",
    "div",
    "encode",
    "every",
    "exp",
    "extract",
    "first_value",
    "float4",
    "float8",
    "floor",
    "format",
    "gcd",
    "generate_series",
    "initcap",
    "int2",
    "int4",
    "int8",
    "isfinite",
    "json_agg",
    "json_array_elements",
    "json_array_elements_text",
    "json_array_length",
    "json_build_array",
    "json_build_object",
    "json_each",
    "json_each_text",
    "json_extract_path",
    "json_extract_path_text",
    "json_object",
    "json_object_agg",
    "json_object_keys",
    "json_populate_record",
    "json_populate_recordset",
    "json_strip_nulls",
    "json_to_record",
    "json_to_recordset",
    "json_typeof",
    "jsonb_agg",
    "jsonb_array_elements",
    "jsonb_array_elements_text",
    "jsonb_array_length",
    "jsonb_build_array",
    "jsonb_build_object",
    "jsonb_each",
    "jsonb_each_text",
    "jsonb_extract_path",
    "jsonb_extract_path_text",
    "jsonb_insert",
    "jsonb_object",
    "jsonb_object_agg",
    "jsonb_object_keys",
    "jsonb_path_exists",
    "jsonb_path_match",
    "jsonb_path_query",
    "jsonb_path_query_array",
    "jsonb_path_query_first",
    "jsonb_populate_record",
    "jsonb_populate_recordset",
    "jsonb_pretty",
    "jsonb_set",
    "jsonb_strip_nulls",
    "jsonb_to_record",
    "jsonb_to_recordset",
    "jsonb_typeof",
    "justify_days",
    "justify_hours",
    "justify_interval",
    "lag",
    "last_value",
    "lcm",
    "lead",
    "left",
    "length",
    "ln",
    "log",
    "log10",
    "lower",
    "lpad",
    "ltrim",
    "make_date",
    "make_interval",
    "make_time",
    "make_timestamp",
    "make_timestamptz",
    "max",
    "md5",
    "min",
    "min_scale",
    "mod",
    "mode",
    "name",
    "normalize",
    "now",
    "nth_value",
    "ntile",
    "num_nonnulls",
    "num_nulls",
    "numeric",
    "octet_length",
    "overlay",
    "percent_rank",
    "percentile_cont",
    "percentile_disc",
    "pi",
    "position",
    "power",
    "quote_ident",
    "quote_literal",
    "quote_nullable",
    "radians",
    "rank",
    "regexp_count",
    "regexp_instr",
    "regexp_like",
    "regexp_match",
    "regexp_matches",
    "regexp_replace",
    "regexp_split_to_array",
    "regexp_split_to_table",
    "regexp_substr",
    "repeat",
    "replace",
    "reverse",
    "right",
    "round",
    "row_number",
    "row_to_json",
    "rpad",
    "rtrim",
    "scale",
    "sign",
    "split_part",
    "sqrt",
    "starts_with",
    "statement_timestamp",
    "stddev",
    "stddev_pop",
    "stddev_samp",
    "string_agg",
    "string_to_array",
    "string_to_table",
    "strpos",
    "substr",
    "substring",
    "sum",
    "text",
    "time",
    "timestamp",
    "timezone",
    "to_char",
    "to_date",
    "to_hex",
    "to_json",
    "to_jsonb",
    "to_number",
    "to_timestamp",
    "transaction_timestamp",
    "translate",
    "trim_scale",
    "trunc",
    "unnest",
    "upper",
    "var_pop",
    "var_samp",
    "variance",
    "width_bucket",
});
static_assert(std::ranges::is_sorted(kAllowedFunctions));

// Reserved words and the words that name a type with its modifier: as bare words none of them
// can name a function, so a parenthesis after one opens a list, a query or the arguments of a
// grammar form (CAST, EXTRACT, ...) that the server maps onto a function of pg_catalog. A quoted
// "in"( is a call.
constexpr auto kParenthesisKeywords = std::to_array<std::string_view>({
    "all",          "and",
    "any",          "array",
    "as",           "between",
    "bit",          "case",
    "cast",         "char",
    "character",    "coalesce",
    "current_time", "current_timestamp",
    "dec",          "decimal",
    "distinct",     "else",
    "except",       "exists",
    "extract",      "float",
    "for",          "from",
    "greatest",     "group",
    "grouping",     "having",
    "in",           "intersect",
    "interval",     "lateral",
    "least",        "limit",
    "localtime",    "localtimestamp",
    "nchar",        "normalize",
    "not",          "nullif",
    "numeric",      "offset",
    "on",           "only",
    "or",           "overlay",
    "position",     "row",
    "select",       "some",
    "substring",    "then",
    "time",         "timestamp",
    "to",           "trim",
    "union",        "using",
    "values",       "varchar",
    "when",         "where",
});
static_assert(std::ranges::is_sorted(kParenthesisKeywords));

// Words that could also name a function of the database's own, and the words (or ")") after
// which the grammar reads them as keywords: GROUP BY (, count(*) FILTER (, LEFT JOIN (, AS
// MATERIALIZED (. Elsewhere they count as calls (write "t INNER JOIN (...)" for "t JOIN (...)").
constexpr std::pair<std::string_view, std::string_view> kKeywordsAfter[] = {
    {"by", " group order partition "},
    {"filter", " ) "},
    {"join", " ) cross full inner left natural outer right "},
    {"materialized", " as not "},
    {"over", " ) "},
    {"overlaps", " ) "},
    {"sets", " grouping "},
    {"varying", " bit char character nchar "},
};

using Kind = SqlTokenKind;
using Token = SqlToken;

// The names of WITH queries that carry a column list: WITH [RECURSIVE] q (a, b) AS [NOT]
// [MATERIALIZED] (...), r (c) AS (...) ...
std::vector<bool> withQueryNames(const std::vector<Token>& code,
                                 const std::vector<std::optional<std::size_t>>& closing) {
  std::vector<bool> names(code.size());
  auto at = [&](std::size_t i, auto&& test) { return i < code.size() && test(code[i]); };
  auto word = [&](std::size_t i, std::string_view w) {
    return at(i, [&](const Token& t) { return isWord(t, w); });
  };
  auto opens = [&](std::size_t i) {
    return at(i, [](const Token& t) { return t.kind == Kind::open; }) && closing[i];
  };
  for (std::size_t start = 0; start < code.size(); ++start) {
    if (!isWord(code[start], "with")) continue;
    std::size_t i = start + 1;
    if (word(i, "recursive")) ++i;
    while (at(i, isName)) {
      const std::size_t name = i++;
      const bool columns = opens(i);
      if (columns) i = *closing[i] + 1;
      if (!word(i, "as")) break;
      ++i;
      if (word(i, "not")) ++i;
      if (word(i, "materialized")) ++i;
      if (!opens(i)) break;
      names[name] = columns;
      i = *closing[i] + 1;
      if (!at(i, [](const Token& t) { return t.kind == Kind::comma; })) break;
      ++i;
    }
  }
  return names;
}

bool allowed(std::string_view name) {
  return std::ranges::binary_search(kAllowedFunctions, name);
}

bool isParenthesisKeyword(const std::vector<Token>& code, std::size_t i) {
  if (code[i].kind != Kind::name) return false;
  if (std::ranges::binary_search(kParenthesisKeywords, code[i].text)) return true;
  if (i == 0 || !(code[i - 1].kind == Kind::name || code[i - 1].kind == Kind::close)) return false;
  const std::string before = " " + code[i - 1].text + " ";
  return std::ranges::any_of(kKeywordsAfter, [&](const auto& keyword) {
    return keyword.first == code[i].text && keyword.second.find(before) != std::string_view::npos;
  });
}

// How the server reads a name followed by "(".
enum class Call {
  none,          // a keyword's parenthesis, a type's modifier, an alias's column list
  builtin,       // an allowed function named in pg_catalog
  bySearchPath,  // an allowed function named without a schema
  refused,
};

// The first name of the dotted chain that ends at `i`.
std::size_t chainStart(const std::vector<Token>& code, std::size_t i) {
  while (i >= 2 && code[i - 1].kind == Kind::dot && isName(code[i - 2])) i -= 2;
  return i;
}

Call readCall(const std::vector<Token>& code, std::size_t i) {
  if (code[i].kind == Kind::number) return Call::refused;
  const std::size_t first = chainStart(code, i);
  if (first > 0) {
    const Token& before = code[first - 1];
    // A name qualified by an expression: (row).f(...).
    if (before.kind == Kind::dot) return Call::refused;
    // A type with its modifier, or an alias with its column list.
    if (before.kind == Kind::cast) return Call::none;
    if (isWord(before, "as") && (first < 2 || code[first - 2].kind != Kind::dot)) {
      return Call::none;
    }
  }
  if (first == i) {
    if (isParenthesisKeyword(code, i)) return Call::none;
    return allowed(code[i].text) ? Call::bySearchPath : Call::refused;
  }
  const bool builtin = first + 2 == i && code[first].text == "pg_catalog" && allowed(code[i].text);
  return builtin ? Call::builtin : Call::refused;
}

// Each name followed by "(" that the server may read as a call, with its reading.
template <class Visit>
void forEachCall(const std::vector<Token>& code, Visit&& visit) {
  const std::vector<std::optional<std::size_t>> closing = closingParentheses(code);
  const std::vector<bool> withNames = withQueryNames(code, closing);
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    const bool callShape = isName(code[i]) || code[i].kind == Kind::number;
    if (!callShape || code[i + 1].kind != Kind::open || withNames[i]) continue;
    visit(i, readCall(code, i));
  }
}

template <class Item>
void addOnce(std::vector<Item>& items, Item item) {
  if (std::ranges::find(items, item) == items.end()) items.push_back(std::move(item));
}

// The name after a dot at `i`, in the chain of names that begins at `first`, as the server may
// read it. Every name after an expression ((x).f.g) is a field or a call. In a chain of names
// the last is the column f of x.f, s.t.f or c.s.t.f where that relation has one, else a call on
// its row; the names before it, and all those of s.t.*, name a relation: none there.
std::optional<AttributeName> attributeAt(const std::vector<Token>& code, const RangeNames& ranges,
                                         std::size_t first, std::size_t i) {
  AttributeName attribute{std::string(code[i].raw), {}};
  if (first > 0 && code[first - 1].kind == Kind::dot) return attribute;
  const auto dotAt = [&](std::size_t k) { return k < code.size() && code[k].kind == Kind::dot; };
  if (dotAt(i + 1) && i + 2 < code.size() &&
      (isName(code[i + 2]) || isPunctuation(code[i + 2], "*"))) {
    return std::nullopt;
  }
  const std::size_t names = (i - first) / 2 + 1;
  if (names == 2) {
    attribute.relations = ranges.relationsOf(first);
  } else if (names <= 4) {
    std::string relation(code[first].raw);
    for (std::size_t k = first + 2; k < i; k += 2) relation += "." + std::string(code[k].raw);
    attribute.relations.push_back(std::move(relation));
  }
  return attribute;
}

}  // namespace

std::span<const std::string_view> relayAllowedFunctions() {
  return kAllowedFunctions;
}

bool callsOnlyAllowedFunctions(std::string_view sql) {
  bool onlyAllowed = true;
  forEachCall(sqlTokens(sql),
              [&](std::size_t, Call call) { onlyAllowed &= call != Call::refused; });
  return onlyAllowed;
}

SearchPathNames searchPathNames(std::string_view sql) {
  const std::vector<Token> code = sqlTokens(sql);
  const RangeNames ranges(code);
  SearchPathNames names;
  forEachCall(code, [&](std::size_t i, Call call) {
    if (call == Call::bySearchPath) addOnce(names.calls, std::string(code[i].raw));
  });
  for (std::size_t i = 1; i < code.size(); ++i) {
    if (code[i - 1].kind != Kind::dot || !isName(code[i]) || ranges.inRelation(i)) continue;
    // Calls were read above; a qualified type names no function.
    if (i + 1 < code.size() && code[i + 1].kind == Kind::open) continue;
    const std::size_t first = chainStart(code, i);
    if (first > 0 && code[first - 1].kind == Kind::cast) continue;
    if (std::optional<AttributeName> attribute = attributeAt(code, ranges, first, i)) {
      addOnce(names.attributes, std::move(*attribute));
    }
  }
  return names;
}

}  // namespace scanlume::managercore
