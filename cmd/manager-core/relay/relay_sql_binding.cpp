// Binding the names of relay SQL over the server's parse tree, as the server binds them, and
// failing closed where the check cannot know what a name binds.

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_calls.h"
#include "cmd/manager-core/relay/relay_sql_names.h"
#include "internal/pgparse/pgparse.h"

namespace scanlume::managercore {
namespace {

// Nodes that name no function of their own and whose parts are read like any others. A node
// of another type (XML, TABLESAMPLE, a writing statement, one of a later grammar) is refused.
constexpr auto kPlainNodes = std::to_array<std::string_view>({
    "A_ArrayExpr",  "A_Const",         "A_Expr",         "A_Indices",
    "A_Star",       "Alias",           "BitString",      "BoolExpr",
    "Boolean",      "BooleanTest",     "CTECycleClause", "CTESearchClause",
    "CaseExpr",     "CaseWhen",        "CoalesceExpr",   "CollateClause",
    "ColumnDef",    "CommonTableExpr", "Float",          "GroupingFunc",
    "GroupingSet",  "Integer",         "IntoClause",     "JoinExpr",
    "List",         "LockingClause",   "MinMaxExpr",     "NamedArgExpr",
    "NullTest",     "ParamRef",        "RangeFunction",  "RangeSubselect",
    "RangeVar",     "ResTarget",       "RowExpr",        "SQLValueFunction",
    "SetToDefault", "SortBy",          "String",         "SubLink",
    "TypeCast",     "TypeName",        "WindowDef",      "WithClause",
});

// A FROM item as an x of x.f may find it.
struct FromItem {
  // Its name as the parser reads it, in lower case; none when the server chooses the name (a
  // function or a subquery without an alias).
  std::optional<std::string> nameKey;
  // As the statement writes it, when the item is that table or view with its own column names.
  std::optional<std::string> relation;
};

const std::string* stringField(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value && value->isString() ? &value->asString() : nullptr;
}

// The text of a String node ({"String": {"sval": ...}}).
const std::string* stringNode(const json::Value& node) {
  const json::Value* body = node.find("String");
  return body ? stringField(*body, "sval") : nullptr;
}

std::optional<std::size_t> location(const json::Value& body) {
  const json::Value* at = body.find("location");
  std::optional<std::int64_t> value = at ? at->toInt64() : std::nullopt;
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

// The node type of {"Type": body}, which names node types with a capital letter; fields of a
// node hold lower-case names.
std::optional<std::string_view> nodeType(const json::Object& object) {
  if (object.size() != 1) return std::nullopt;
  const std::string& key = object.begin()->key;
  if (key.empty() || !std::isupper(static_cast<unsigned char>(key.front()))) return std::nullopt;
  return key;
}

template <class Item>
void addOnce(std::vector<Item>& items, Item item) {
  if (std::ranges::find(items, item) == items.end()) items.push_back(std::move(item));
}

class Binder {
 public:
  explicit Binder(std::string_view sql) : sql_(sql) {}

  std::optional<SearchPathNames> read(const json::Value& tree) {
    const json::Value* statements = tree.find("stmts");
    if (!statements || !statements->isArray() || statements->asArray().size() != 1) return {};
    const json::Value* statement = statements->asArray().front().find("stmt");
    if (!statement || !statement->find("SelectStmt")) return {};
    collectWithQueryNames(*statement);
    value(*statement);
    if (!readable_) return std::nullopt;
    return std::move(names_);
  }

 private:
  // Every WITH query's name, wherever it stands: a FROM item of that name may be the query.
  void collectWithQueryNames(const json::Value& v) {
    if (v.isArray()) {
      for (const json::Value& item : v.asArray()) collectWithQueryNames(item);
    } else if (v.isObject()) {
      for (const json::Member& member : v.asObject()) {
        if (member.key == "CommonTableExpr") {
          if (const std::string* name = stringField(member.value, "ctename")) {
            withQueries_.push_back(nameKey(*name));
          }
        }
        collectWithQueryNames(member.value);
      }
    }
  }

  void value(const json::Value& v) {
    if (!readable_) return;
    if (v.isArray()) {
      for (const json::Value& item : v.asArray()) value(item);
    } else if (v.isObject()) {
      if (std::optional<std::string_view> type = nodeType(v.asObject())) {
        node(*type, v.asObject().begin()->value);
      } else {
        fields(v);
      }
    }
  }

  void fields(const json::Value& body) {
    if (!body.isObject()) return;
    for (const json::Member& member : body.asObject()) value(member.value);
  }

  void node(std::string_view type, const json::Value& body) {
    if (type == "SelectStmt") return select(body);
    if (type == "ColumnRef") return columnRef(body);
    if (type == "FuncCall") return funcCall(body);
    if (type == "A_Indirection") return indirection(body);
    if (std::ranges::find(kPlainNodes, type) == kPlainNodes.end()) {
      readable_ = false;
      return;
    }
    fields(body);
  }

  // A query level: its FROM items are known before its expressions are read. The levels of the
  // enclosing queries stay in view, every FROM item of each, which is at least what the server
  // lets a name reach from here.
  void select(const json::Value& body) {
    scopes_.emplace_back();
    if (const json::Value* from = body.find("fromClause"); from && from->isArray()) {
      for (const json::Value& item : from->asArray()) fromItem(item, scopes_.back());
    }
    fields(body);
    scopes_.pop_back();
  }

  void fromItem(const json::Value& item, std::vector<FromItem>& items) {
    const json::Value* body = nullptr;
    if ((body = item.find("RangeVar"))) {
      items.push_back(rangeVar(*body));
    } else if ((body = item.find("JoinExpr"))) {
      for (std::string_view alias : {"alias", "join_using_alias"}) {
        if (const json::Value* a = body->find(alias)) {
          if (const std::string* name = stringField(*a, "aliasname")) {
            items.push_back({nameKey(*name), {}});
          }
        }
      }
      for (std::string_view side : {"larg", "rarg"}) {
        if (const json::Value* part = body->find(side)) fromItem(*part, items);
      }
    } else {
      // A subquery, a function or anything else: its columns are not known here, and without
      // an alias the server names it.
      const json::Value& inner =
          item.isObject() && !item.asObject().empty() ? item.asObject().begin()->value : item;
      const json::Value* alias = inner.find("alias");
      const std::string* name = alias ? stringField(*alias, "aliasname") : nullptr;
      items.push_back({name ? std::optional<std::string>(nameKey(*name)) : std::nullopt, {}});
    }
  }

  FromItem rangeVar(const json::Value& body) {
    const std::string* relname = stringField(body, "relname");
    if (!relname) return {};
    const json::Value* alias = body.find("alias");
    const std::string* aliasName = alias ? stringField(*alias, "aliasname") : nullptr;
    FromItem item{nameKey(aliasName ? *aliasName : *relname), {}};
    // Renamed columns, or a name that a WITH query may hold: not the relation's own columns.
    if (alias && alias->find("colnames")) return item;
    const std::string* schema = stringField(body, "schemaname");
    if (!schema && std::ranges::find(withQueries_, nameKey(*relname)) != withQueries_.end()) {
      return item;
    }
    std::vector<const std::string*> parts;
    for (std::string_view key : {"catalogname", "schemaname", "relname"}) {
      if (const std::string* part = stringField(body, key)) parts.push_back(part);
    }
    std::optional<std::size_t> at = location(body);
    std::optional<std::vector<std::string_view>> written =
        at ? writtenNamesAt(sql_, *at) : std::nullopt;
    if (!written || written->size() != parts.size()) return item;
    std::string relation;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parserName((*written)[i]) != *parts[i]) return item;
      relation += (i ? "." : "") + std::string((*written)[i]);
    }
    item.relation = std::move(relation);
    return item;
  }

  // The relations that the x of x.f stands for, when each FROM item in reach that the server
  // could find as x is a known relation; else none, and x.f is looked up as a call.
  std::vector<std::string> relationsOf(const std::string& qualifier) const {
    const std::string key = nameKey(qualifier);
    std::vector<std::string> relations;
    for (const std::vector<FromItem>& scope : scopes_) {
      for (const FromItem& item : scope) {
        if (item.nameKey && *item.nameKey != key) continue;
        if (!item.relation) return {};
        addOnce(relations, *item.relation);
      }
    }
    return relations;
  }

  // x.f, s.t.f, c.s.t.f: a column of the relation, or the call f(x); x.* and a bare name are
  // no call.
  void columnRef(const json::Value& body) {
    const json::Value* fieldList = body.find("fields");
    if (!fieldList || !fieldList->isArray()) return;
    const json::Array& parts = fieldList->asArray();
    if (parts.size() < 2 || parts.back().find("A_Star")) return;
    std::optional<std::size_t> at = location(body);
    std::optional<std::vector<std::string_view>> written =
        at ? writtenNamesAt(sql_, *at) : std::nullopt;
    if (!written || written->size() != parts.size()) {
      readable_ = false;
      return;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string* part = stringNode(parts[i]);
      if (!part || parserName((*written)[i]) != *part) {
        readable_ = false;
        return;
      }
    }
    AttributeName attribute{std::string(written->back()), {}};
    if (parts.size() == 2) {
      attribute.relations = relationsOf(*stringNode(parts.front()));
    } else if (parts.size() <= 4) {
      std::string relation(written->front());
      for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        relation += "." + std::string((*written)[i]);
      attribute.relations.push_back(std::move(relation));
    }
    addOnce(names_.attributes, std::move(attribute));
  }

  // (x).f: a field of a row, or the call f(x), whatever x is.
  void indirection(const json::Value& body) {
    if (const json::Value* arg = body.find("arg")) value(*arg);
    const json::Value* steps = body.find("indirection");
    if (!steps || !steps->isArray()) return;
    for (const json::Value& step : steps->asArray()) {
      const std::string* field = stringNode(step);
      if (!field) {
        value(step);
        continue;
      }
      // The tree keeps no place for the name: every place the statement writes it.
      if (!writtenNames_) writtenNames_ = writtenNamesByParserName(sql_);
      const auto written = writtenNames_->find(*field);
      if (written == writtenNames_->end()) {
        readable_ = false;
        return;
      }
      for (std::string_view name : written->second) {
        addOnce(names_.attributes, AttributeName{std::string(name), {}});
      }
    }
  }

  // f(...) of the list, or pg_catalog.f(...) of the list; the grammar's own forms (SUBSTRING
  // ... FOR, x AT TIME ZONE y) are calls in pg_catalog.
  void funcCall(const json::Value& body) {
    const json::Value* nameList = body.find("funcname");
    const json::Array* parts = nameList && nameList->isArray() ? &nameList->asArray() : nullptr;
    const std::string* name = parts && !parts->empty() ? stringNode(parts->back()) : nullptr;
    if (!name || !isRelayAllowedFunction(*name) || parts->size() > 2) {
      readable_ = false;
      return;
    }
    if (parts->size() == 2) {
      const std::string* schema = stringNode(parts->front());
      if (!schema || *schema != "pg_catalog") readable_ = false;
    } else {
      std::optional<std::size_t> at = location(body);
      std::optional<std::vector<std::string_view>> written =
          at ? writtenNamesAt(sql_, *at) : std::nullopt;
      if (!written || written->size() != 1 || parserName(written->front()) != *name) {
        readable_ = false;
        return;
      }
      addOnce(names_.calls, std::string(written->front()));
    }
    fields(body);
  }

  std::string_view sql_;
  std::vector<std::string> withQueries_;  // name keys
  std::optional<std::map<std::string, std::vector<std::string_view>, std::less<>>> writtenNames_;
  std::vector<std::vector<FromItem>> scopes_;
  SearchPathNames names_;
  bool readable_ = true;
};

}  // namespace

std::optional<SearchPathNames> searchPathNames(std::string_view sql) {
  Result<json::Value> tree = pgparse::parseTree(sql);
  if (!tree) return std::nullopt;
  return Binder(sql).read(*tree);
}

}  // namespace scanlume::managercore
