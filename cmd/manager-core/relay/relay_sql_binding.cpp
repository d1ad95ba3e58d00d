// Binding the names of relay SQL over the server's parse tree, as the server binds them, and
// failing closed where the check cannot know what a name binds.

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <ranges>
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
  // Its name as the parser reads it, keyed by nameKey; none where the server chooses a name
  // that the check does not follow (a subquery without an alias, a function without one whose
  // value the server names otherwise than the check knows).
  std::optional<std::string> nameKey;
  // As the statement writes it, when the item is that table or view with its own column names.
  std::optional<std::string> relation;
  // Columns the item surely has, by names of ASCII letters that every encoding folds alike: a
  // subquery's output names, an alias's column names (a table's too), a USING list.
  std::vector<std::string> columns;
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

// A name whose letters every encoding folds and cuts alike: the server's name is the parser's.
bool isPlainName(std::string_view name) {
  return !name.empty() && name.size() < 63 &&
         std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
    if (!body.isObject()) return;
    scopes_.emplace_back();
    if (const json::Value* from = body.find("fromClause"); from && from->isArray()) {
      for (const json::Value& item : from->asArray()) fromItem(item, scopes_.back());
    }
    for (const json::Member& member : body.asObject()) {
      // The queries of a set operation, each a query level of its own (the tree holds them
      // without their node type).
      if (member.key == "larg" || member.key == "rarg") {
        select(member.value);
      } else {
        value(member.value);
      }
    }
    scopes_.pop_back();
  }

  void fromItem(const json::Value& item, std::vector<FromItem>& items) {
    const json::Value* body = nullptr;
    if ((body = item.find("RangeVar"))) {
      items.push_back(rangeVar(*body));
    } else if ((body = item.find("JoinExpr"))) {
      if (const json::Value* alias = body->find("alias")) {
        if (const std::string* name = stringField(*alias, "aliasname")) {
          items.push_back({nameKey(*name), {}, {}});
        }
      }
      // JOIN ... USING (a, b) AS j: j has the columns a and b.
      if (const json::Value* alias = body->find("join_using_alias")) {
        if (const std::string* name = stringField(*alias, "aliasname")) {
          FromItem item{nameKey(*name), {}, {}};
          if (const json::Value* list = body->find("usingClause"); list && list->isArray()) {
            for (const json::Value& column : list->asArray()) {
              const std::string* text = stringNode(column);
              if (text && isPlainName(*text)) item.columns.push_back(*text);
            }
          }
          items.push_back(std::move(item));
        }
      }
      for (std::string_view side : {"larg", "rarg"}) {
        if (const json::Value* part = body->find(side)) fromItem(*part, items);
      }
    } else if ((body = item.find("RangeSubselect"))) {
      items.push_back(namedItem(*body, outputNames(body->find("subquery"))));
    } else if ((body = item.find("RangeFunction"))) {
      FromItem item = namedItem(*body, {});
      if (!body->find("alias")) item.nameKey = serverFunctionItemName(*body);
      items.push_back(std::move(item));
    } else {
      // What the check does not take (TABLESAMPLE, XMLTABLE) is refused when its node is read.
      items.push_back({});
    }
  }

  // A subquery's or a function's item: the alias's column names, then (past them) what the
  // subquery's select list names; without an alias the server names the item.
  static FromItem namedItem(const json::Value& body,
                            const std::vector<std::optional<std::string>>& named) {
    const json::Value* alias = body.find("alias");
    const std::string* name = alias ? stringField(*alias, "aliasname") : nullptr;
    if (!name) return {};
    FromItem item{nameKey(*name), {}, {}};
    std::size_t renamed = 0;
    if (const json::Value* colnames = alias->find("colnames"); colnames && colnames->isArray()) {
      for (const json::Value& column : colnames->asArray()) {
        if (const std::string* text = stringNode(column); text && isPlainName(*text)) {
          item.columns.push_back(*text);
        }
        ++renamed;
      }
    }
    for (std::size_t i = renamed; i < named.size(); ++i) {
      if (named[i] && isPlainName(*named[i])) item.columns.push_back(*named[i]);
    }
    return item;
  }

  // The name the server gives a function in FROM without an alias: what it would call the
  // first function's value as an output column. Nothing where the check is not sure of it.
  static std::optional<std::string> serverFunctionItemName(const json::Value& body) {
    const json::Value* functions = body.find("functions");
    if (!functions || !functions->isArray() || functions->asArray().empty()) return std::nullopt;
    const json::Value* pair = functions->asArray().front().find("List");
    const json::Value* parts = pair ? pair->find("items") : nullptr;
    if (!parts || !parts->isArray() || parts->asArray().empty()) return std::nullopt;
    std::optional<OutputName> name = outputName(parts->asArray().front());
    if (!name) return std::nullopt;
    return nameKey(name->name ? *name->name : "?column?");
  }

  // How the server names an expression's output column, with how sure that name is (a cast
  // gives its type's name unless its value has a name of strength 2); nothing for the forms
  // the check does not follow.
  struct OutputName {
    int strength = 0;
    std::optional<std::string> name;
  };
  static std::optional<OutputName> outputName(const json::Value& node) {
    if (!node.isObject() || node.asObject().size() != 1) return std::nullopt;
    const std::string& type = node.asObject().begin()->key;
    const json::Value& body = node.asObject().begin()->value;
    const auto named = [](std::string name) { return OutputName{2, std::move(name)}; };
    if (type == "ColumnRef" || type == "FuncCall") {
      const json::Value* parts = body.find(type == "ColumnRef" ? "fields" : "funcname");
      if (!parts || !parts->isArray()) return std::nullopt;
      for (const json::Value& part : parts->asArray() | std::views::reverse) {
        if (const std::string* text = stringNode(part)) return named(*text);
      }
      return OutputName{};
    }
    if (type == "CoalesceExpr") return named("coalesce");
    if (type == "A_ArrayExpr") return named("array");
    if (type == "RowExpr") return named("row");
    if (type == "GroupingFunc") return named("grouping");
    if (type == "MinMaxExpr") {
      const std::string* op = stringField(body, "op");
      if (op && *op == "IS_GREATEST") return named("greatest");
      if (op && *op == "IS_LEAST") return named("least");
      return std::nullopt;
    }
    if (type == "A_Expr") {
      const std::string* kind = stringField(body, "kind");
      return kind && *kind == "AEXPR_NULLIF" ? named("nullif") : OutputName{};
    }
    if (type == "A_Const" || type == "ParamRef" || type == "BoolExpr" || type == "NullTest" ||
        type == "BooleanTest") {
      return OutputName{};
    }
    const json::Value* arg = body.find("arg");
    if (type == "CollateClause" && arg) return outputName(*arg);
    if (type == "TypeCast" && arg) {
      std::optional<OutputName> inner = outputName(*arg);
      if (!inner || inner->strength > 1) return inner;
      const json::Value* typeName = body.find("typeName");
      const json::Value* names = typeName ? typeName->find("names") : nullptr;
      const std::string* last = names && names->isArray() && !names->asArray().empty()
                                    ? stringNode(names->asArray().back())
                                    : nullptr;
      if (!last) return std::nullopt;
      return OutputName{1, *last};
    }
    return std::nullopt;
  }

  // Whether an output expression is (x).*, which stands for as many columns as x has.
  static bool expandsToColumns(const json::Value* val) {
    const json::Value* indirection = val ? val->find("A_Indirection") : nullptr;
    const json::Value* steps = indirection ? indirection->find("indirection") : nullptr;
    return steps && steps->isArray() && !steps->asArray().empty() &&
           steps->asArray().back().find("A_Star");
  }

  // The names of a subquery's output columns in order, none where the check does not know
  // one; a "*" ends what is known of their order, so only the names before it are kept.
  static std::vector<std::optional<std::string>> outputNames(const json::Value* query) {
    const json::Value* select = query ? query->find("SelectStmt") : nullptr;
    // A set operation's columns are named by its first query.
    while (select && select->find("larg")) select = select->find("larg");
    const json::Value* targets = select ? select->find("targetList") : nullptr;
    std::vector<std::optional<std::string>> names;
    if (!targets || !targets->isArray()) return names;
    for (const json::Value& target : targets->asArray()) {
      const json::Value* res = target.find("ResTarget");
      if (!res) return names;
      if (const std::string* name = stringField(*res, "name")) {
        names.emplace_back(*name);
        continue;
      }
      const json::Value* val = res->find("val");
      if (expandsToColumns(val)) return names;  // (x).*
      const json::Value* ref = val ? val->find("ColumnRef") : nullptr;
      const json::Value* fieldList = ref ? ref->find("fields") : nullptr;
      if (!fieldList || !fieldList->isArray() || fieldList->asArray().empty()) {
        names.emplace_back();
        continue;
      }
      const std::string* last = stringNode(fieldList->asArray().back());
      if (!last) return names;  // x.*
      names.emplace_back(*last);
    }
    return names;
  }

  FromItem rangeVar(const json::Value& body) {
    const std::string* relname = stringField(body, "relname");
    if (!relname) return {};
    const json::Value* alias = body.find("alias");
    const std::string* aliasName = alias ? stringField(*alias, "aliasname") : nullptr;
    FromItem item{nameKey(aliasName ? *aliasName : *relname), {}, {}};
    // Renamed columns, or a name that a WITH query may hold: not the relation's own columns.
    // The new names are columns all the same.
    if (const json::Value* colnames = alias ? alias->find("colnames") : nullptr) {
      if (colnames->isArray()) {
        for (const json::Value& column : colnames->asArray()) {
          const std::string* text = stringNode(column);
          if (text && isPlainName(*text)) item.columns.push_back(*text);
        }
      }
      return item;
    }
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
  // could find as x is a known relation or surely has the column f; else none, and x.f is
  // looked up as a call. Nothing to look up when each such item surely has f.
  std::optional<std::vector<std::string>> relationsOf(const std::string& qualifier,
                                                      const std::string& column) const {
    const std::string key = nameKey(qualifier);
    std::vector<std::string> relations;
    bool found = false;
    for (const std::vector<FromItem>& scope : scopes_) {
      for (const FromItem& item : scope) {
        if (item.nameKey && *item.nameKey != key) continue;
        found = true;
        if (std::ranges::find(item.columns, column) != item.columns.end()) continue;
        if (!item.relation) return std::vector<std::string>{};
        addOnce(relations, *item.relation);
      }
    }
    if (found && relations.empty()) return std::nullopt;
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
      std::optional<std::vector<std::string>> relations =
          relationsOf(*stringNode(parts.front()), *stringNode(parts.back()));
      if (!relations) return;
      attribute.relations = std::move(*relations);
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
