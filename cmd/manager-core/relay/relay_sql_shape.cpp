#include "cmd/manager-core/relay/relay_sql_shape.h"

#include <vector>

#include "internal/pgparse/pgparse.h"

namespace scanlume::managercore {
namespace {

// A clause that writes or locks, wherever it stands in the tree (a subquery, a WITH query, a
// branch of a set operation): the read-only transaction would refuse it only with the
// server's own error.
bool writesOrLocks(const json::Value& tree) {
  std::vector<const json::Value*> pending = {&tree};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->isArray()) {
      for (const json::Value& item : v->asArray()) pending.push_back(&item);
    } else if (v->isObject()) {
      for (const json::Member& member : v->asObject()) {
        if (member.key == "intoClause") return true;
        if (member.key == "lockingClause" && !(member.value.isArray() && member.value.asArray().empty())) {
          return true;
        }
        pending.push_back(&member.value);
      }
    }
  }
  return false;
}

}  // namespace

Result<bool> isOneReadingQuery(std::string_view sql) {
  Result<json::Value> tree = pgparse::parseTree(sql);
  if (!tree) return fail(tree.error());
  const json::Value* statements = tree->find("stmts");
  if (!statements || !statements->isArray() || statements->asArray().size() != 1) return false;
  const json::Value* statement = statements->asArray().front().find("stmt");
  if (!statement || !statement->find("SelectStmt")) return false;
  return !writesOrLocks(*statement);
}

}  // namespace scanlume::managercore
