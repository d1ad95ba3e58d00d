#include "cmd/manager-core/relay/relay_sql.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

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

// Functions that a read-only transaction does not stop and its rollback does not undo, or that
// reach past the database: large objects (their file import and export reach the server's
// disk), ids and sequence values used up for good, notifications, session settings, signals to
// other sessions and to the server, replication, the server's files, and functions that run
// SQL given as text. Sorted.
constexpr auto kSideEffectFunctions = std::to_array<std::string_view>({
    "dblink",
    "dblink_exec",
    "dblink_open",
    "dblink_send_query",
    "lo_close",
    "lo_creat",
    "lo_create",
    "lo_export",
    "lo_from_bytea",
    "lo_get",
    "lo_import",
    "lo_lseek",
    "lo_lseek64",
    "lo_open",
    "lo_put",
    "lo_tell",
    "lo_tell64",
    "lo_truncate",
    "lo_truncate64",
    "lo_unlink",
    "loread",
    "lowrite",
    "nextval",
    "pg_backup_start",
    "pg_backup_stop",
    "pg_cancel_backend",
    "pg_copy_logical_replication_slot",
    "pg_copy_physical_replication_slot",
    "pg_create_logical_replication_slot",
    "pg_create_physical_replication_slot",
    "pg_create_restore_point",
    "pg_current_xact_id",
    "pg_drop_replication_slot",
    "pg_file_rename",
    "pg_file_sync",
    "pg_file_unlink",
    "pg_file_write",
    "pg_log_backend_memory_contexts",
    "pg_logical_emit_message",
    "pg_logical_slot_get_binary_changes",
    "pg_logical_slot_get_changes",
    "pg_ls_archive_statusdir",
    "pg_ls_dir",
    "pg_ls_logdir",
    "pg_ls_logicalmapdir",
    "pg_ls_logicalsnapdir",
    "pg_ls_replslotdir",
    "pg_ls_tmpdir",
    "pg_ls_waldir",
    "pg_notify",
    "pg_promote",
    "pg_read_binary_file",
    "pg_read_file",
    "pg_reload_conf",
    "pg_replication_slot_advance",
    "pg_rotate_logfile",
    "pg_start_backup",
    "pg_stat_file",
    "pg_stat_reset",
    "pg_stat_reset_replication_slot",
    "pg_stat_reset_shared",
    "pg_stat_reset_single_function_counters",
    "pg_stat_reset_single_table_counters",
    "pg_stat_reset_slru",
    "pg_stop_backup",
    "pg_switch_wal",
    "pg_terminate_backend",
    "query_to_xml",
    "query_to_xml_and_xmlschema",
    "query_to_xmlschema",
    "set_config",
    "setval",
    "ts_stat",
    "txid_current",
});
static_assert(std::ranges::is_sorted(kSideEffectFunctions));

// Bytes that continue a name: letters, digits, "_", "$" and every byte of a non-ASCII letter.
bool isNameByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || c == '_' || c == '$' || byte >= 0x80;
}

bool isWordByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isForbidden(std::string_view word) {
  return std::ranges::find(kForbiddenWords, word) != kForbiddenWords.end() ||
         std::ranges::binary_search(kSideEffectFunctions, word);
}

bool namesForbiddenWord(std::string_view sql) {
  const std::string lower = text::toLowerAscii(sql);
  // An identifier written with Unicode escapes could spell any name unseen.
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

bool placeholderAt(std::string_view sql, size_t i) {
  return i + 1 < sql.size() && sql[i] == '$' && sql[i + 1] >= '1' && sql[i + 1] <= '9';
}

bool holdsPlaceholder(std::string_view span) {
  for (size_t i = 0; i < span.size(); ++i) {
    if (placeholderAt(span, i)) return true;
  }
  return false;
}

// Past the closing quote of the quoted run that opens at `begin` (a doubled quote stays
// inside; with backslash escapes a backslash takes the next byte along); the end of the text
// when it never closes.
size_t quotedEnd(std::string_view sql, size_t begin, bool backslashEscapes) {
  const char quote = sql[begin];
  size_t i = begin + 1;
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

size_t blockCommentEnd(std::string_view sql, size_t begin) {
  size_t depth = 0;
  size_t i = begin;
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
std::string_view dollarTag(std::string_view sql, size_t begin) {
  size_t i = begin + 1;
  if (i < sql.size() && !std::isdigit(static_cast<unsigned char>(sql[i]))) {
    while (i < sql.size() && sql[i] != '$' && isNameByte(sql[i])) ++i;
  }
  if (i >= sql.size() || sql[i] != '$') return {};
  return sql.substr(begin, i + 1 - begin);
}

// The placeholders of the statement's code, walked as the server reads the text (standard
// strings keep backslashes, as the relay's session asks; a name runs over every name byte, so
// a "$" right after one belongs to it). A "$N" inside a string, a quoted identifier, a comment
// or a name would put the argument's literal inside that run, where it could end it:
// "relay_placeholder_in_literal".
Result<std::vector<Placeholder>> findPlaceholders(std::string_view sql) {
  std::vector<Placeholder> found;
  size_t i = 0;
  while (i < sql.size()) {
    size_t end = i + 1;
    if (placeholderAt(sql, i)) {
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      std::optional<size_t> number;
      size_t value = 0;
      auto [stop, error] = std::from_chars(sql.data() + i + 1, sql.data() + end, value);
      if (error == std::errc() && stop == sql.data() + end) number = value;
      found.push_back({i, end, number});
      i = end;
      continue;
    }
    const char c = sql[i];
    const std::string_view rest = sql.substr(i);
    if (c == '\'') {
      const bool escapeString =
          i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') && (i < 2 || !isNameByte(sql[i - 2]));
      end = quotedEnd(sql, i, escapeString);
    } else if (c == '"') {
      end = quotedEnd(sql, i, false);
    } else if (rest.starts_with("--")) {
      end = std::min(sql.find_first_of("\r\n", i), sql.size());
    } else if (rest.starts_with("/*")) {
      end = blockCommentEnd(sql, i);
    } else if (std::string_view tag = c == '$' ? dollarTag(sql, i) : ""; !tag.empty()) {
      const size_t close = sql.find(tag, i + tag.size());
      end = close == std::string_view::npos ? sql.size() : close + tag.size();
    } else if (isNameByte(c)) {
      while (end < sql.size() && isNameByte(sql[end])) ++end;
    }
    if (holdsPlaceholder(sql.substr(i, end - i))) return fail("relay_placeholder_in_literal");
    i = end;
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
