/*
 * Finds the names in a statement and works out the form the server's parser gives them. The text
 * is cut with sqlRunAt, so words inside strings and comments are passed over. Names come back as
 * written, quotes included, as views into the statement, which must outlive them; parserName turns
 * one into the key that groups its writings.
 */
#include "cmd/manager-core/relay/relay_sql_names.h"

#include <algorithm>

#include "cmd/manager-core/relay/relay_sql_lexer.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::managercore {
namespace {

constexpr std::size_t kNameMaxBytes = 63;

bool isName(SqlRunKind kind) {
  return kind == SqlRunKind::word || kind == SqlRunKind::quotedName;
}

// Past the spaces and comments from `i`.
std::size_t skipBlanks(std::string_view sql, std::size_t i) {
  while (i < sql.size()) {
    const SqlRun run = sqlRunAt(sql, i);
    if (run.kind != SqlRunKind::space && run.kind != SqlRunKind::comment) break;
    i = run.end;
  }
  return i;
}

}  // namespace

// For pg_catalog . "lower"(x) the pieces are pg_catalog and "lower"; blanks and comments may
// surround the dot. A dot with no name after it, as in t.*, ends the chain and keeps what came
// before.
std::optional<std::vector<std::string_view>> writtenNamesAt(std::string_view sql,
                                                            std::size_t location) {
  std::vector<std::string_view> names;
  std::size_t i = location;
  for (;;) {
    if (i >= sql.size()) break;
    const SqlRun run = sqlRunAt(sql, i);
    if (!isName(run.kind)) break;
    names.push_back(sql.substr(i, run.end - i));
    i = skipBlanks(sql, run.end);
    if (i >= sql.size() || sql[i] != '.') break;
    i = skipBlanks(sql, i + 1);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::string parserName(std::string_view written) {
  std::string name;
  if (written.starts_with('"')) {
    const std::string_view inner =
        written.substr(1, written.size() >= 2 && written.ends_with('"') ? written.size() - 2 : 0);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      name += inner[i];
      // A quote inside a quoted name is written twice, so its twin is skipped: a""b gives a"b.
      if (inner[i] == '"') ++i;
    }
  } else {
    name = text::toLowerAscii(written);
  }
  if (name.size() > kNameMaxBytes) {
    // name[cut] is the first byte dropped. While it continues a UTF-8 character the cut moves
    // back: 62 ASCII letters and a two-byte letter keep 62 bytes.
    std::size_t cut = kNameMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::map<std::string, std::vector<std::string_view>, std::less<>> writtenNamesByParserName(
    std::string_view sql) {
  std::map<std::string, std::vector<std::string_view>, std::less<>> found;
  std::size_t i = 0;
  while (i < sql.size()) {
    const SqlRun run = sqlRunAt(sql, i);
    const std::string_view written = sql.substr(i, run.end - i);
    if (isName(run.kind)) {
      // Foo, foo and "foo" are three writings under the key foo. Keywords and numbers are words
      // too, so they also get entries.
      std::vector<std::string_view>& writings = found[parserName(written)];
      if (std::ranges::find(writings, written) == writings.end()) writings.push_back(written);
    }
    i = run.end;
  }
  return found;
}

std::string nameKey(std::string_view name) {
  // ASCII letters the parser has already folded as the server does; only the others may fold
  // otherwise.
  std::string key;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t end = i;
    const bool ascii = static_cast<unsigned char>(name[i]) < 0x80;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) < 0x80) == ascii) ++end;
    // Non-ASCII letters fold even in a name that was quoted, while a quoted capital A stays apart
    // from a.
    key += ascii ? std::string(name.substr(i, end - i)) : text::toLower(name.substr(i, end - i));
    i = end;
  }
  return key;
}

}  // namespace scanlume::managercore
