#include "cmd/manager-core/relay/relay_sql_server_tree.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>
#include <string>

namespace scanlume::managercore {
namespace {

constexpr int kAnyKind = -1;

// The fields of a node type in the order PostgreSQL 15 writes them; a range table entry writes
// further fields by its kind (rtekind). Nodes and entry kinds not here are refused: XML, table
// samples, row locks, table functions, a later server's nodes.
struct NodeLayout {
  std::string_view type;
  int kind = kAnyKind;
  std::string_view fields;  // separated by one blank
};

constexpr NodeLayout kLayouts[] = {
    {"AGGREF", kAnyKind,
     "aggfnoid aggtype aggcollid inputcollid aggtranstype aggargtypes aggdirectargs args "
     "aggorder aggdistinct aggfilter aggstar aggvariadic aggkind agglevelsup aggsplit "
     "aggno aggtransno location"},
    {"ALIAS", kAnyKind, "aliasname colnames"},
    {"ARRAYCOERCEEXPR", kAnyKind,
     "arg elemexpr resulttype resulttypmod resultcollid coerceformat location"},
    {"ARRAYEXPR", kAnyKind, "array_typeid array_collid element_typeid elements multidims location"},
    {"BOOLEANTEST", kAnyKind, "arg booltesttype location"},
    {"BOOLEXPR", kAnyKind, "boolop args location"},
    {"CASEEXPR", kAnyKind, "casetype casecollid arg args defresult location"},
    {"CASETESTEXPR", kAnyKind, "typeId typeMod collation"},
    {"CASEWHEN", kAnyKind, "expr result location"},
    {"COALESCEEXPR", kAnyKind, "coalescetype coalescecollid args location"},
    {"COERCETODOMAIN", kAnyKind,
     "arg resulttype resulttypmod resultcollid coercionformat location"},
    {"COERCEVIAIO", kAnyKind, "arg resulttype resultcollid coerceformat location"},
    {"COLLATEEXPR", kAnyKind, "arg collOid location"},
    {"COMMONTABLEEXPR", kAnyKind,
     "ctename aliascolnames ctematerialized ctequery search_clause cycle_clause location "
     "cterecursive cterefcount ctecolnames ctecoltypes ctecoltypmods ctecolcollations"},
    {"CONST", kAnyKind,
     "consttype consttypmod constcollid constlen constbyval constisnull location "
     "constvalue"},
    {"CONVERTROWTYPEEXPR", kAnyKind, "arg resulttype convertformat location"},
    {"CTECYCLECLAUSE", kAnyKind,
     "cycle_col_list cycle_mark_column cycle_mark_value cycle_mark_default "
     "cycle_path_column location cycle_mark_type cycle_mark_typmod cycle_mark_collation "
     "cycle_mark_neop"},
    {"CTESEARCHCLAUSE", kAnyKind,
     "search_col_list search_breadth_first search_seq_column location"},
    {"DISTINCTEXPR", kAnyKind,
     "opno opfuncid opresulttype opretset opcollid inputcollid args location"},
    {"FIELDSELECT", kAnyKind, "arg fieldnum resulttype resulttypmod resultcollid"},
    {"FROMEXPR", kAnyKind, "fromlist quals"},
    {"FUNCEXPR", kAnyKind,
     "funcid funcresulttype funcretset funcvariadic funcformat funccollid inputcollid "
     "args location"},
    {"GROUPINGFUNC", kAnyKind, "args refs cols agglevelsup location"},
    {"GROUPINGSET", kAnyKind, "kind content location"},
    {"JOINEXPR", kAnyKind,
     "jointype isNatural larg rarg usingClause join_using_alias quals alias rtindex"},
    {"MINMAXEXPR", kAnyKind, "minmaxtype minmaxcollid inputcollid op args location"},
    {"NAMEDARGEXPR", kAnyKind, "arg name argnumber location"},
    {"NULLIFEXPR", kAnyKind,
     "opno opfuncid opresulttype opretset opcollid inputcollid args location"},
    {"NULLTEST", kAnyKind, "arg nulltesttype argisrow location"},
    {"OPEXPR", kAnyKind, "opno opfuncid opresulttype opretset opcollid inputcollid args location"},
    {"PARAM", kAnyKind, "paramkind paramid paramtype paramtypmod paramcollid location"},
    {"QUERY", kAnyKind,
     "commandType querySource canSetTag utilityStmt resultRelation hasAggs hasWindowFuncs "
     "hasTargetSRFs hasSubLinks hasDistinctOn hasRecursive hasModifyingCTE hasForUpdate "
     "hasRowSecurity isReturn cteList rtable jointree targetList override onConflict "
     "returningList groupClause groupDistinct groupingSets havingQual windowClause "
     "distinctClause sortClause limitOffset limitCount limitOption rowMarks setOperations "
     "constraintDeps withCheckOptions mergeActionList mergeUseOuterJoin stmt_location "
     "stmt_len"},
    {"RANGETBLENTRY", 0,
     "alias eref rtekind relid relkind rellockmode tablesample lateral inh inFromCl "
     "requiredPerms checkAsUser selectedCols insertedCols updatedCols extraUpdatedCols "
     "securityQuals"},
    {"RANGETBLENTRY", 1,
     "alias eref rtekind subquery security_barrier lateral inh inFromCl requiredPerms "
     "checkAsUser selectedCols insertedCols updatedCols extraUpdatedCols securityQuals"},
    {"RANGETBLENTRY", 2,
     "alias eref rtekind jointype joinmergedcols joinaliasvars joinleftcols joinrightcols "
     "join_using_alias lateral inh inFromCl requiredPerms checkAsUser selectedCols "
     "insertedCols updatedCols extraUpdatedCols securityQuals"},
    {"RANGETBLENTRY", 3,
     "alias eref rtekind functions funcordinality lateral inh inFromCl requiredPerms "
     "checkAsUser selectedCols insertedCols updatedCols extraUpdatedCols securityQuals"},
    {"RANGETBLENTRY", 5,
     "alias eref rtekind values_lists coltypes coltypmods colcollations lateral inh "
     "inFromCl requiredPerms checkAsUser selectedCols insertedCols updatedCols "
     "extraUpdatedCols securityQuals"},
    {"RANGETBLENTRY", 6,
     "alias eref rtekind ctename ctelevelsup self_reference coltypes coltypmods "
     "colcollations lateral inh inFromCl requiredPerms checkAsUser selectedCols "
     "insertedCols updatedCols extraUpdatedCols securityQuals"},
    {"RANGETBLFUNCTION", kAnyKind,
     "funcexpr funccolcount funccolnames funccoltypes funccoltypmods funccolcollations "
     "funcparams"},
    {"RANGETBLREF", kAnyKind, "rtindex"},
    {"RELABELTYPE", kAnyKind,
     "arg resulttype resulttypmod resultcollid relabelformat location"},
    {"ROWCOMPAREEXPR", kAnyKind, "rctype opnos opfamilies inputcollids largs rargs"},
    {"ROWEXPR", kAnyKind, "args row_typeid row_format colnames location"},
    {"SCALARARRAYOPEXPR", kAnyKind,
     "opno opfuncid hashfuncid negfuncid useOr inputcollid args location"},
    {"SETOPERATIONSTMT", kAnyKind,
     "op all larg rarg colTypes colTypmods colCollations groupClauses"},
    {"SORTGROUPCLAUSE", kAnyKind, "tleSortGroupRef eqop sortop nulls_first hashable"},
    {"SQLVALUEFUNCTION", kAnyKind, "op type typmod location"},
    {"SUBLINK", kAnyKind, "subLinkType subLinkId testexpr operName subselect location"},
    {"SUBSCRIPTINGREF", kAnyKind,
     "refcontainertype refelemtype refrestype reftypmod refcollid refupperindexpr "
     "reflowerindexpr refexpr refassgnexpr"},
    {"TARGETENTRY", kAnyKind, "expr resno resname ressortgroupref resorigtbl resorigcol resjunk"},
    {"VAR", kAnyKind,
     "varno varattno vartype vartypmod varcollid varlevelsup varnosyn varattnosyn "
     "location"},
    {"WINDOWCLAUSE", kAnyKind,
     "name refname partitionClause orderClause frameOptions startOffset endOffset "
     "runCondition startInRangeFunc endInRangeFunc inRangeColl inRangeAsc "
     "inRangeNullsFirst winref copiedOrder"},
    {"WINDOWFUNC", kAnyKind,
     "winfnoid wintype wincollid inputcollid args aggfilter winref winstar winagg "
     "location"},
};

// Fields that hold the types of values read (from tables, lists and queries), not made.
constexpr std::string_view kReadTypeFields[] = {"vartype", "coltypes", "ctecoltypes",
                                                "aggargtypes"};

// Where an expression node shows the type of its value (exprType): the field that holds it, or
// the type itself (boolean, int4). A subquery's value and a collation's take their types from
// nodes inside them, which the reader does not follow.
struct ResultType {
  std::string_view type;
  std::string_view field;  // lower-cased
  std::uint32_t fixed = 0;
};

constexpr std::uint32_t kBooleanType = 16;
constexpr std::uint32_t kInt4Type = 23;

constexpr ResultType kResultTypes[] = {
    {"VAR", "vartype"},
    {"CONST", "consttype"},
    {"PARAM", "paramtype"},
    {"AGGREF", "aggtype"},
    {"WINDOWFUNC", "wintype"},
    {"SUBSCRIPTINGREF", "refrestype"},
    {"FUNCEXPR", "funcresulttype"},
    {"OPEXPR", "opresulttype"},
    {"DISTINCTEXPR", "opresulttype"},
    {"NULLIFEXPR", "opresulttype"},
    {"FIELDSELECT", "resulttype"},
    {"RELABELTYPE", "resulttype"},
    {"COERCEVIAIO", "resulttype"},
    {"ARRAYCOERCEEXPR", "resulttype"},
    {"CONVERTROWTYPEEXPR", "resulttype"},
    {"COERCETODOMAIN", "resulttype"},
    {"CASEEXPR", "casetype"},
    {"CASETESTEXPR", "typeid"},
    {"ARRAYEXPR", "array_typeid"},
    {"ROWEXPR", "row_typeid"},
    {"COALESCEEXPR", "coalescetype"},
    {"MINMAXEXPR", "minmaxtype"},
    {"SQLVALUEFUNCTION", "type"},
    {"SCALARARRAYOPEXPR", {}, kBooleanType},
    {"BOOLEXPR", {}, kBooleanType},
    {"NULLTEST", {}, kBooleanType},
    {"BOOLEANTEST", {}, kBooleanType},
    {"ROWCOMPAREEXPR", {}, kBooleanType},
    {"GROUPINGFUNC", {}, kInt4Type},
};

// Sublinks of these kinds (EXISTS, ALL, ANY, a row comparison) are of type boolean.
constexpr std::uint32_t kLastBooleanSublink = 3;

// Fields whose names speak of a type but hold a kind of node, not a type's id.
constexpr std::string_view kKindFields[] = {"commandtype", "jointype",     "sublinktype",
                                            "rctype",      "nulltesttype", "booltesttype"};

bool isBlank(char c) {
  return c == ' ' || c == '\n' || c == '\t';
}

bool isBracket(char c) {
  return c == '(' || c == ')' || c == '{' || c == '}';
}

// The node text's tokens as the server's reader (pg_strtok) splits them: a bracket, or a run up
// to a blank or a bracket in which a backslash keeps the next character. A quote means nothing
// here: only a token's first and last characters make it a string, by the value's rules.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // Empty at the end.
  std::string_view next() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
    if (at_ >= text_.size()) return {};
    const std::size_t begin = at_;
    if (isBracket(text_[at_])) {
      ++at_;
    } else {
      while (at_ < text_.size() && !isBlank(text_[at_]) && !isBracket(text_[at_])) {
        at_ += text_[at_] == '\\' && at_ + 1 < text_.size() ? 2 : 1;
      }
    }
    return text_.substr(begin, at_ - begin);
  }

  std::string_view peek() {
    const std::size_t at = at_;
    const std::string_view token = next();
    at_ = at;
    return token;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool isDigits(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
}

bool isInteger(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  return isDigits(token);
}

// A value that the server's reader takes as a node of its own where a node stands: a number,
// a boolean, a string in quotes, or "<>" (none).
bool isNodeValue(std::string_view token) {
  std::string_view number = token;
  if (number.starts_with('+') || number.starts_with('-')) number.remove_prefix(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if ((!number.empty() && digit(number[0])) ||
      (number.size() > 1 && number[0] == '.' && digit(number[1]))) {
    return true;
  }
  return token == "<>" || token == "true" || token == "false" ||
         (token.size() > 1 && token.front() == '"' && token.back() == '"');
}

std::optional<std::int64_t> integerOf(std::string_view token) {
  std::int64_t value = 0;
  if (!isInteger(token)) return std::nullopt;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// A name as the server writes it (outToken): "<>" for none or empty, a backslash before each
// character its reader would take for something else.
std::string unescapedName(std::string_view token) {
  if (token == "<>") return {};
  std::string name;
  name.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 1 < token.size()) ++i;
    name.push_back(token[i]);
  }
  return name;
}

std::optional<std::uint32_t> oidOf(std::string_view token) {
  std::uint32_t value = 0;
  if (!isDigits(token)) return std::nullopt;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

const NodeLayout* layoutOf(std::string_view type, int kind) {
  for (const NodeLayout& layout : kLayouts) {
    if (layout.type == type && layout.kind == kind) return &layout;
  }
  return nullptr;
}

// An open node, or an open list (of the field that holds it).
struct Frame {
  bool list = false;
  // A node's: its layout and how far its fields have been read.
  const NodeLayout* layout = nullptr;
  std::size_t nextField = 0;
  std::uint32_t funcid = 0;
  std::optional<std::uint32_t> funcformat{};
  bool constByValue = false;
  // A list's: the field that holds it, lower-cased, and whether it holds numbers (i, o or b).
  std::string field{};
  bool numbers = false;
  // An entry of the top query's target list, with what it shows of its column, or the
  // expression of one.
  bool resultEntry = false;
  bool resultExpression = false;
  ServerTreeColumn column{};
  bool junk = false;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : tokens_(text) {}

  std::optional<ServerTreeReach> read() {
    if (tokens_.next() != "{" || tokens_.peek() != "QUERY" || !openNode()) return std::nullopt;
    while (!stack_.empty() && !refused_) step();
    if (refused_ || !tokens_.next().empty()) return std::nullopt;
    for (std::vector<std::uint32_t>* ids :
         {&reach_.calls, &reach_.casts, &reach_.supportFunctions, &reach_.operators,
          &reach_.madeTypes, &reach_.readTypes, &reach_.relations}) {
      std::ranges::sort(*ids);
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    return std::move(reach_);
  }

 private:
  // One field of the open node with its value, its end, or one element of the open list.
  void step() {
    const std::string_view token = tokens_.next();
    if (token.empty()) return refuse();
    if (stack_.back().list) return listElement(token);
    if (token == "}") return closeNode();
    if (!token.starts_with(':')) return refuse();
    Frame& node = stack_.back();
    const std::string_view name = token.substr(1);
    const std::string_view fields = node.layout->fields;
    if (node.nextField >= fields.size() || fields.substr(node.nextField, name.size()) != name ||
        (node.nextField + name.size() < fields.size() &&
         fields[node.nextField + name.size()] != ' ')) {
      return refuse();
    }
    node.nextField += name.size() + 1;
    field_.assign(name);
    for (char& c : field_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (node.layout->type == "CONST" && field_ == "constvalue") return datum(node.constByValue);
    fieldValue(tokens_.next());
  }

  // The value of the field just named: a node, a list, or one token.
  void fieldValue(std::string_view token) {
    if (token.empty() || token == ")" || token == "}") return refuse();
    Frame& node = stack_.back();
    const std::string_view type = node.layout->type;
    if (type == "QUERY") shape(token);
    if (stack_.size() == 1) statementPlace(token);
    if (token == "{") {
      const bool resultExpression = node.resultEntry && field_ == "expr";
      if (openNode() && resultExpression) {
        stack_.back().resultExpression = true;
        resultType(stack_.back(), {});
      }
      return;
    }
    if (token == "(") return openList(field_);
    if (type == "RANGETBLENTRY" && field_ == "rtekind") {
      // The entry's further fields follow its kind.
      const std::optional<std::uint32_t> kind = oidOf(token);
      const NodeLayout* layout = kind ? layoutOf(type, static_cast<int>(*kind)) : nullptr;
      if (!layout) return refuse();
      node.layout = layout;
    }
    if (type == "CONST" && field_ == "constbyval") node.constByValue = token == "true";
    if (node.resultEntry && field_ == "resname") node.column.name = unescapedName(token);
    if (node.resultEntry && field_ == "resjunk") node.junk = token == "true";
    if (node.resultExpression) resultType(node, token);
    value(node, field_, token);
  }

  // The top query's place in the text the server was sent.
  void statementPlace(std::string_view token) {
    if (field_ != "stmt_location" && field_ != "stmt_len") return;
    const std::optional<std::int64_t> place = integerOf(token);
    if (!place) return refuse();
    (field_ == "stmt_location" ? reach_.statement.location : reach_.statement.length) = *place;
  }

  // The type of a result column's value, from its expression's node as it opens (`token`
  // empty) or from the field just read.
  void resultType(const Frame& expression, std::string_view token) {
    Frame& entry = stack_[stack_.size() - 2];
    const std::string_view type = expression.layout->type;
    if (type == "SUBLINK" && field_ == "sublinktype" && !token.empty()) {
      const std::optional<std::uint32_t> kind = oidOf(token);
      if (kind && *kind <= kLastBooleanSublink) entry.column.type = kBooleanType;
      return;
    }
    for (const ResultType& known : kResultTypes) {
      if (known.type != type) continue;
      if (token.empty() && known.fixed != 0) entry.column.type = known.fixed;
      if (!token.empty() && known.field == field_) entry.column.type = oidOf(token);
    }
  }

  // A plain SELECT, nothing else: no utility command (SELECT INTO becomes one), no row locks.
  void shape(std::string_view token) {
    if ((field_ == "commandtype" && token != "1") ||
        ((field_ == "utilitystmt" || field_ == "rowmarks") && token != "<>")) {
      refuse();
    }
  }

  // A constant's value: "<>" for none, else its length and its bytes in brackets (a value
  // passed by value writes every byte of a Datum).
  void datum(bool byValue) {
    const std::string_view length = tokens_.next();
    if (length == "<>") return;
    const std::optional<std::uint32_t> bytes = oidOf(length);
    if (!bytes || tokens_.next() != "[") return refuse();
    const std::size_t expected = byValue ? sizeof(std::uint64_t) : *bytes;
    std::size_t read = 0;
    for (std::string_view token = tokens_.next(); token != "]"; token = tokens_.next()) {
      if (!isInteger(token) || ++read > expected) return refuse();
    }
    if (read != expected) refuse();
  }

  bool openNode() {
    const std::string_view type = tokens_.next();
    const NodeLayout* layout = layoutOf(type, kAnyKind);
    if (!layout && type == "RANGETBLENTRY") layout = layoutOf(type, 0);
    if (!layout) {
      refuse();
      return false;
    }
    // An entry of the top query's target list.
    const bool resultEntry = stack_.size() == 2 && stack_[1].list &&
                             stack_[1].field == "targetlist" && type == "TARGETENTRY";
    stack_.push_back({.layout = layout, .resultEntry = resultEntry});
    return true;
  }

  void openList(const std::string& field) {
    const std::string_view kind = tokens_.peek();
    const bool numbers = kind == "i" || kind == "o" || kind == "b";
    if (numbers) tokens_.next();
    stack_.push_back({.list = true, .field = field, .numbers = numbers});
  }

  void listElement(std::string_view token) {
    Frame& list = stack_.back();
    if (token == ")") return stack_.pop_back();
    if (list.numbers) {
      if (!isInteger(token)) return refuse();
      return listValue(list.field, token);
    }
    if (token == "{") return void(openNode());
    if (token == "(") return openList(list.field);
    if (token == "}" || !isNodeValue(token)) return refuse();
  }

  void closeNode() {
    const Frame& node = stack_.back();
    if (node.nextField < node.layout->fields.size()) return refuse();
    if (node.resultEntry && !node.junk) reach_.statement.columns.push_back(node.column);
    closed(node);
    stack_.pop_back();
  }

  void refuse() { refused_ = true; }

  static void add(std::vector<std::uint32_t>& ids, std::uint32_t id) {
    if (id != 0) ids.push_back(id);
  }

  // An element of a list of ids (operators of a row comparison, types of columns).
  void listValue(const std::string& field, std::string_view token) {
    if (const std::optional<std::uint32_t> id = oidOf(token)) {
      if (field == "opnos") add(reach_.operators, *id);
      typeField(field, *id);
    }
  }

  void value(Frame& node, const std::string& field, std::string_view token) {
    const std::optional<std::uint32_t> id = oidOf(token);
    if (!id) return;
    const std::string_view type = node.layout->type;
    if (type == "FUNCEXPR" && field == "funcid") node.funcid = *id;
    if (type == "FUNCEXPR" && field == "funcformat") node.funcformat = *id;
    if ((type == "AGGREF" && field == "aggfnoid") ||
        (type == "WINDOWFUNC" && field == "winfnoid")) {
      add(reach_.calls, *id);
    }
    if (type == "RANGETBLENTRY" && field == "relid") add(reach_.relations, *id);
    if (field == "opno" || field == "eqop" || field == "sortop" || field == "cycle_mark_neop") {
      add(reach_.operators, *id);
    }
    if (field == "opfuncid" || field == "hashfuncid" || field == "negfuncid" ||
        field == "startinrangefunc" || field == "endinrangefunc") {
      add(reach_.supportFunctions, *id);
    }
    // A cast to a domain runs the domain's checks, which may call any function.
    if (type == "COERCETODOMAIN" && field == "resulttype" && *id >= kFirstStoreObjectId) {
      refuse();
    }
    typeField(field, *id);
  }

  void typeField(const std::string& field, std::uint32_t id) {
    if (field.find("type") == std::string::npos || field.find("typmod") != std::string::npos ||
        std::ranges::find(kKindFields, field) != std::end(kKindFields)) {
      return;
    }
    const bool read = std::ranges::find(kReadTypeFields, field) != std::end(kReadTypeFields);
    add(read ? reach_.readTypes : reach_.madeTypes, id);
  }

  void closed(const Frame& node) {
    if (node.layout->type != "FUNCEXPR") return;
    // COERCE_EXPLICIT_CAST and COERCE_IMPLICIT_CAST carry out casts; a call (0), the grammar's
    // forms (3) and any other form are calls.
    const bool cast = node.funcformat && (*node.funcformat == 1 || *node.funcformat == 2);
    add(cast ? reach_.casts : reach_.calls, node.funcid);
    if (node.funcid == 0) refuse();
  }

  Tokens tokens_;
  std::vector<Frame> stack_;
  std::string field_;
  // Not a plain SELECT, a cast to a domain of the store's own, a call of no function the text
  // names, or text that does not read as the server writes it.
  bool refused_ = false;
  ServerTreeReach reach_;
};

}  // namespace

std::optional<ServerTreeReach> readServerTree(std::string_view nodeText) {
  // A tree the process has no memory left to read is refused like one it cannot read.
  try {
    return Reader(nodeText).read();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace scanlume::managercore
