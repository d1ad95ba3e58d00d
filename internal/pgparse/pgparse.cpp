#include "internal/pgparse/pgparse.h"

#include <pg_query.h>

#include <string>

#include "internal/json/json.h"

namespace scanlume::pgparse {
namespace {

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

}  // namespace

Result<json::Value> parseTree(std::string_view sql, int maxDepth) {
  // The parser reads up to a zero byte: one inside the text would hide what follows it.
  if (sql.find('\0') != std::string_view::npos) return fail("sql holds a zero byte");
  const ParseResult parsed{std::string(sql)};
  if (const PgQueryError* error = parsed.get().error) {
    return fail(std::string("sql syntax: ") + (error->message ? error->message : "unreadable") +
                " at " + std::to_string(error->cursorpos));
  }
  if (!parsed.get().parse_tree) return fail("sql syntax: no parse tree");
  Result<json::Value> tree = json::parse(parsed.get().parse_tree, {.maxDepth = maxDepth});
  if (!tree) return fail(tree.error().wrap("sql parse tree"));
  return tree;
}

}  // namespace scanlume::pgparse
