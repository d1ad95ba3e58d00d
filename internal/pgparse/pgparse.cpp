#include "internal/pgparse/pgparse.h"

#include <pg_query.h>

#include <string>

#include "internal/json/json.h"
#include "internal/pgparse/stack_thread.h"

namespace scanlume::pgparse {
namespace {

// The parser's library writes its tree as JSON by recursion, one level per nested node, on the
// calling thread's stack; its grammar nests chains of left-associative operators without bound
// (other nestings stop at its own limit of 10,000 parser states). The deepest chain per byte
// of text is a sum, one node per two bytes ("+1"), and each node took about 130 bytes of stack:
// the parse runs on a stack of four times that per byte, beside room for reading the JSON.
constexpr std::size_t kStackPerSqlByte = 256;
constexpr std::size_t kStackBase = std::size_t{8} << 20;

// Frees the parser's result on every path.
class ParseResult {
 public:
  explicit ParseResult(const std::string& sql) : result_(pg_query_parse(sql.c_str())) {}
  ~ParseResult() { pg_query_free_parse_result(result_); }
  ParseResult(const ParseResult&) = delete;
  ParseResult& operator=(const ParseResult&) = delete;

  const PgQueryParseResult& get() const { return result_; }

 private:
  PgQueryParseResult result_;
};

// Whether the JSON text nests its arrays and objects deeper than `maxDepth`; read before any
// value is built, so a refused tree costs one pass over its text.
bool nestsDeeperThan(std::string_view json, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Result<json::Value> readTree(const std::string& sql, int maxDepth) {
  const ParseResult parsed{sql};
  if (const PgQueryError* error = parsed.get().error) {
    return fail(error->message ? error->message : "syntax error", ErrorKind::invalidInput);
  }
  if (!parsed.get().parse_tree) return fail("sql syntax: no parse tree");
  if (nestsDeeperThan(parsed.get().parse_tree, maxDepth)) {
    return fail("sql nests deeper than the " + std::to_string(maxDepth) + " levels of tree read",
                ErrorKind::tooLarge);
  }
  Result<json::Value> tree = json::parse(parsed.get().parse_tree, {.maxDepth = maxDepth});
  if (!tree) return fail(tree.error().wrap("sql parse tree"));
  return tree;
}

}  // namespace

Result<json::Value> parseTree(std::string_view sql, int maxDepth) {
  // The parser reads up to a zero byte: one inside the text would hide what follows it.
  if (sql.find('\0') != std::string_view::npos) return fail("sql holds a zero byte");
  Result<json::Value> tree = fail("sql parse: not run");
  Result<void> ran = runOnStack(kStackBase + kStackPerSqlByte * sql.size(),
                                [&] { tree = readTree(std::string(sql), maxDepth); });
  if (!ran) return fail(ran.error().wrap("sql parse"));
  return tree;
}

}  // namespace scanlume::pgparse
