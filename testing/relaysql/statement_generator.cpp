#include "testing/relaysql/statement_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <span>

#include "internal/json/json.h"
#include "internal/text/ascii.h"

namespace scanlume::managercore::testing {
namespace {

// A name that is a column of every table and a store function of one argument of any type: its
// column as the schema writes it (also how a call writes it) and its spellings after a dot.
struct FieldName {
  std::string column;
  std::vector<std::string> spellings;
};

const std::string kLongField = "price_of_one_unit_of_the_goods_in_the_currency_of_the_store_and_"
                               "its_region";
const std::string kLongTable = "goods_on_the_shelves_of_the_store_by_the_window_and_by_the_counter_x";
const std::string kLongAlias = "an_alias_for_the_goods_table_that_runs_on_past_the_length_the_"
                               "server_keeps";

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

const std::vector<FieldName>& fieldNames() {
  static const std::vector<FieldName> names = {
      {"price", {"price", "PRICE", "Price", "\"price\""}},
      {"width", {"width"}},
      {"path", {"path"}},
      {"host", {"host"}},
      {"family", {"family"}},
      {"\"group\"", {"group", "GROUP", "\"group\""}},
      {"\"order\"", {"order", "\"order\""}},
      {"\"from\"", {"from", "\"from\""}},
      {"\"for\"", {"for"}},
      {"\"Price\"", {"\"Price\""}},
      {"цена", {"цена", "\"цена\""}},
      // As many letters as the Cyrillic table's name.
      {"ширина", {"ширина"}},
      // The same letters in upper case: another name to the server, in either encoding.
      {"ШИРИНА", {"ШИРИНА"}},
      {kLongField, {kLongField, kLongField.substr(0, 63)}},
      // 80 bytes of UTF-8, 40 of WIN1251: cut in one database, whole in the other.
      {repeated("цена", 10), {repeated("цена", 10)}},
  };
  return names;
}

// A built-in of one argument, not on the allowed list, that raises nothing: a column of every
// table too.
constexpr std::string_view kSleepColumn = "pg_sleep";

struct Relation {
  // As FROM writes it, and as a statement may write it before a dot when it has no alias.
  std::vector<std::string> spellings;
  std::vector<std::string> qualifiers;
  std::string binding;
};

const std::vector<Relation>& relations() {
  static const std::vector<Relation> all = {
      {{"products", "PRODUCTS", "\"products\"", "public.products"},
       {"products", "Products", "\"products\"", "public.products"},
       "products"},
      {{"товары", "\"товары\""}, {"товары"}, "товары"},
      {{kLongTable, kLongTable.substr(0, 63)}, {kLongTable, kLongTable.substr(0, 63)}, kLongTable},
      {{"products_view"}, {"products_view"}, "products_view"},
      {{"sales"}, {"sales"}, "sales"},
      {{"items", "ONLY items", "items *"}, {"items"}, "items"},
      {{"items_child"}, {"items_child"}, "items_child"},
      {{"\"Stock\""}, {"\"Stock\""}, "\"Stock\""},
  };
  return all;
}

// Aliases, among them the names the server gives to items without one, and quoted names of the
// characters the server's node text escapes or reads as a string's quotes.
constexpr auto kAliases = std::to_array<std::string_view>(
    {"p", "a", "b", "x", "g", "s", "int4", "numeric", "int8", "generate_series", "unnest", "price",
     "т", "Т", "\"P\"", "coalesce", "extract", R"("x""")", R"("a b")", R"("(p")", R"("{q}")",
     R"("<>")", R"("1x")", R"("-1")", R"("a\")", R"("x"") ({")", R"("т""")"});

// Names of output columns, reserved words among them (after AS), and quoted names as above.
constexpr auto kOutputNames = std::to_array<std::string_view>(
    {"n", "from", "order", "group", "int4", "price", "p", "generate_series", "ширина", "\"Price\"",
     "limit", "where", R"("x""")", R"("<>")", R"("a\ (b")", R"("+.5")", R"("{y}")"});

constexpr auto kCteNames =
    std::to_array<std::string_view>({"w", "v", "int4", "price", "generate_series", "a",
                                     "products", "items", "товары", R"("x""")", R"("{w} ")"});

constexpr auto kStrings = std::to_array<std::string_view>(
    {"abc", "O'Brien", "x) FROM int4", "цена", "a\\b", "group by p.price", "", " with time zone",
     "price(0)"});

// What the server binds a name to, as far as telling names apart goes: unquoted names folded to
// lower case, and long names (which the server cuts by bytes of its own encoding) by their
// beginning only.
std::string folded(std::string_view written) {
  if (const size_t dot = written.rfind('.'); dot != std::string_view::npos && written[0] != '"') {
    written = written.substr(dot + 1);
  }
  std::string name;
  if (written.size() >= 2 && written.front() == '"') {
    name = std::string(written.substr(1, written.size() - 2));
  } else {
    name = text::toLowerAscii(written);
  }
  size_t letters = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && ++letters > 31) {
      return name.substr(0, i);
    }
  }
  return name;
}

enum class Type { integer, text, boolean };

// A FROM item as a statement may name it before a dot.
struct FromItem {
  std::vector<std::string> qualifiers{};
  std::string binding{};  // folded; empty when no statement should name it
  std::string value{};    // a numeric column, as written after the dot
  bool hasId = false;
  bool composite = false;  // a row of columns, which row_to_json takes whole
  bool relation = false;   // a table or view: every field is its column
  // The name a star of its select list was given, which the server drops: an attack reads it.
  std::string starName{};
};

struct Scope {
  std::vector<FromItem> items{};
  const Scope* outer = nullptr;
  // Items of the same FROM list that this scope cannot read but whose names it must not take.
  const Scope* sameList = nullptr;
};

// Where an expression stands.
struct Place {
  const Scope* scope = nullptr;
  bool selectList = false;  // window functions may stand here
  int depth = 0;
};

constexpr int kMaxDepth = 2;

class Builder {
 public:
  explicit Builder(std::mt19937_64& random) : random_(random) {}

  GeneratedStatement statement();

 private:
  using PieceBuilder = std::string (Builder::*)(Place);
  struct Piece {
    std::string_view name;
    int weight;
    bool leaf;
    PieceBuilder build;
    // A word that ends a clause elsewhere stands in it: an attack uses these more.
    bool clauseWord = false;
    // It plants a call (of a function not on the list, or through the store's types): only an
    // attack that may still plant one takes it.
    bool plantsCall = false;
  };

  int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <class Items>
  const auto& pick(const Items& items) {
    return items[static_cast<size_t>(below(static_cast<int>(std::size(items))))];
  }
  void used(std::string_view piece) { pieces_.insert(std::string(piece)); }

  std::string expr(Type type, Place at);
  std::string fromPieces(std::span<const Piece> pieces, Place at);
  Place deeper(Place at) const { return {at.scope, at.selectList, at.depth + 1}; }

  // Integers.
  std::string literal(Place) { return pick(std::to_array<std::string_view>({"0", "0", "1"})).data(); }
  std::string valueColumn(Place at);
  std::string field(Place at);
  std::string sleepColumn(Place at);
  std::string wholeRow(Place at);
  std::string placeholder(Place) { return argument(Type::integer); }
  std::string unlistedBuiltIn(Place);
  std::string storeCall(Place);
  std::string attributeOfValue(Place at);
  // The store's enum, domain and operator: casts to and from them, its cast to JSON.
  std::string fromStoreType(Place at);
  std::string toStoreType(Place at);
  std::string storeTypeAsText(Place) { return "length(('b'::mood)::text)"; }
  std::string storeTypeToJSON(Place);
  std::string storeOperator(Place at);
  std::string sum(Place at) { return "(" + expr(Type::integer, deeper(at)) + " + " + expr(Type::integer, deeper(at)) + ")"; }
  std::string castInt(Place at) { return "CAST(" + expr(Type::integer, deeper(at)) + " AS int)"; }
  std::string caseWhen(Place at);
  std::string extract(Place) { return "EXTRACT(DAY FROM date '2000-01-02')"; }
  std::string position(Place at) { return "position('a' IN " + expr(Type::text, deeper(at)) + ")"; }
  std::string length(Place at) { return "length(" + expr(Type::text, deeper(at)) + ")"; }
  std::string window(Place at);
  std::string scalarSubquery(Place at);
  std::string aggregateSubquery(Place at);

  // Texts.
  std::string stringLiteral(Place);
  std::string textPlaceholder(Place) { return argument(Type::text); }
  std::string toText(Place at) { return expr(Type::integer, deeper(at)) + "::text"; }
  std::string substringFor(Place at) { return "substring(" + expr(Type::text, deeper(at)) + " FROM 1 FOR 2)"; }
  std::string overlayFor(Place at) { return "overlay(" + expr(Type::text, deeper(at)) + " PLACING 'x' FROM 1 FOR 1)"; }
  std::string trimFrom(Place at) { return "trim(BOTH 'x' FROM " + expr(Type::text, deeper(at)) + ")"; }
  std::string collate(Place at) { return "(" + expr(Type::text, deeper(at)) + " COLLATE \"C\")"; }
  std::string atTimeZone(Place) { return "(timestamp '2000-01-01 00:00' AT TIME ZONE 'UTC')::text"; }
  std::string concat(Place at) { return "(" + expr(Type::text, deeper(at)) + " || " + expr(Type::text, deeper(at)) + ")"; }

  // Conditions.
  std::string truth(Place) { return "TRUE"; }
  std::string boolPlaceholder(Place) { return argument(Type::boolean); }
  std::string withTimeZone(Place);
  std::string equals(Place at) { return "(" + expr(Type::integer, deeper(at)) + " = " + expr(Type::integer, deeper(at)) + ")"; }
  std::string distinctFrom(Place at);
  std::string exists(Place at);
  std::string inSubquery(Place at);
  std::string between(Place at) { return "(" + expr(Type::integer, deeper(at)) + " BETWEEN 0 AND 1)"; }
  std::string collateEquals(Place at) { return "(" + expr(Type::text, deeper(at)) + " COLLATE \"C\" = 'a')"; }
  std::string both(Place at) { return "(" + expr(Type::boolean, deeper(at)) + " AND " + expr(Type::boolean, deeper(at)) + ")"; }
  std::string negation(Place at) { return "(NOT " + expr(Type::boolean, deeper(at)) + ")"; }

  // A placeholder with a new argument of a random type, used as the type asked for.
  std::string argument(Type type);

  // Queries. Each gives its text.
  enum class Shape { top, scalar, exists, oneColumn, rows, aggregate };
  std::string query(const Scope* outer, Shape shape, int depth);
  std::string selectItem(Place at, bool named);
  std::string outputName();
  // The FROM list of `scope`, its items added to it.
  std::string fromList(Scope& scope, int depth);
  std::string fromElement(Scope& scope, int depth);
  // One FROM item; `lateral` is what its arguments may read.
  std::string primary(Scope& scope, const Scope& lateral, int depth, bool allowLateral);
  std::string relationItem(Scope& scope);
  std::string functionItem(Scope& scope, const Scope& lateral, int depth);
  std::string subqueryItem(Scope& scope, const Scope& lateral, int depth, bool allowLateral);
  std::string valuesItem(Scope& scope);
  std::string addAliasedRows(Scope& scope, std::string_view prefix);
  // A function whose columns a column definition list names, one of them a store function's
  // name.
  std::string definedColumnsItem(Scope& scope);
  // x.* or (x).*, named or not, over an item of `scope` with an id: the server drops the name.
  struct Star {
    std::string text;
    bool bringsFields;  // a table's row: every field is a column of it
  };
  std::optional<Star> star(const Scope& scope);
  std::string cteItem(Scope& scope);
  // An alias no item of `scope` binds yet, or empty.
  std::string freshAlias(const Scope& scope, bool serverNamed = false);
  static bool binds(const Scope& scope, std::string_view name);
  std::vector<std::string> spellingsOf(std::string_view alias) const;
  std::string withClause(int depth);

  std::mt19937_64& random_;
  // An ordinary job names fields only through tables and calls nothing unlisted; an attack
  // reaches for names that other scopes bind too.
  bool attack_ = false;
  // How many hidden calls (a name after a dot that reaches no table) and written calls of
  // functions not on the list an attack may still plant: few, so that nothing else gives it
  // away.
  int hiddenCalls_ = 0;
  // The next expression is one of the pieces that hold a word ending a clause elsewhere.
  bool clauseWordNext_ = false;
  int writtenCalls_ = 0;
  std::set<std::string> pieces_;
  std::vector<std::string> args_;
  struct Cte {
    std::string name;  // as written
    bool read = false;  // by a FROM item of the statement
  };
  std::vector<Cte> ctes_;
  // The name of the latest named star.
  std::string starName_;
  // A call of a function not on the list, or through the store's types, stands in the statement.
  bool plantedCall_ = false;
};

std::string Builder::expr(Type type, Place at) {
  static constexpr Piece kIntegers[] = {
      {"literal", 6, true, &Builder::literal},
      {"value column", 8, true, &Builder::valueColumn},
      {"field after a dot", 16, true, &Builder::field},
      {"pg_sleep column", 2, true, &Builder::sleepColumn},
      {"whole row", 1, true, &Builder::wholeRow},
      {"placeholder", 3, true, &Builder::placeholder},
      {"unlisted built-in call", 6, true, &Builder::unlistedBuiltIn, false, true},
      {"store function call", 6, true, &Builder::storeCall, false, true},
      {"(x).f", 6, true, &Builder::attributeOfValue, false, true},
      {"cast from a store type", 6, false, &Builder::fromStoreType, false, true},
      {"cast to a store type", 6, false, &Builder::toStoreType, false, true},
      {"store type as text", 1, true, &Builder::storeTypeAsText},
      {"store type to JSON", 6, true, &Builder::storeTypeToJSON, false, true},
      {"EXTRACT FROM", 2, true, &Builder::extract, true},
      {"sum", 3, false, &Builder::sum},
      {"CAST AS", 2, false, &Builder::castInt, true},
      {"CASE", 2, false, &Builder::caseWhen},
      {"POSITION IN", 1, false, &Builder::position, true},
      {"length", 2, false, &Builder::length},
      {"OVER (ORDER BY)", 3, false, &Builder::window, true},
      {"scalar subquery", 6, false, &Builder::scalarSubquery},
      {"aggregate subquery", 4, false, &Builder::aggregateSubquery, true},
  };
  static constexpr Piece kTexts[] = {
      {"string literal", 3, true, &Builder::stringLiteral},
      {"text placeholder", 2, true, &Builder::textPlaceholder},
      {"AT TIME ZONE", 1, true, &Builder::atTimeZone, true},
      {"to text", 6, false, &Builder::toText},
      {"SUBSTRING FOR", 2, false, &Builder::substringFor, true},
      {"OVERLAY FOR", 1, false, &Builder::overlayFor, true},
      {"TRIM FROM", 1, false, &Builder::trimFrom, true},
      {"COLLATE", 2, false, &Builder::collate, true},
      {"concatenation", 1, false, &Builder::concat},
  };
  static constexpr Piece kConditions[] = {
      {"TRUE", 2, true, &Builder::truth},
      {"bool placeholder", 1, true, &Builder::boolPlaceholder},
      {"typed literal with time zone", 3, true, &Builder::withTimeZone, true},
      {"equals", 5, false, &Builder::equals},
      {"IS DISTINCT FROM", 3, false, &Builder::distinctFrom, true},
      {"EXISTS", 2, false, &Builder::exists},
      {"IN (SELECT)", 2, false, &Builder::inSubquery},
      {"BETWEEN", 1, false, &Builder::between},
      {"COLLATE compared", 1, false, &Builder::collateEquals, true},
      {"AND", 1, false, &Builder::both},
      {"NOT", 1, false, &Builder::negation},
      {"store operator", 6, false, &Builder::storeOperator, false, true},
  };
  switch (type) {
    case Type::integer: return fromPieces(kIntegers, at);
    case Type::text: return fromPieces(kTexts, at);
    case Type::boolean: return fromPieces(kConditions, at);
  }
  return {};
}

std::string Builder::fromPieces(std::span<const Piece> pieces, Place at) {
  const bool leavesOnly = at.depth >= kMaxDepth;
  const bool onlyClauseWords = std::exchange(clauseWordNext_, false);
  const auto weight = [&](const Piece& p) {
    if (leavesOnly && !p.leaf) return 0;
    if (onlyClauseWords && !p.clauseWord) return 0;
    if (p.plantsCall && writtenCalls_ == 0) return 0;
    return attack_ && p.clauseWord ? 4 * p.weight : p.weight;
  };
  int total = 0;
  for (const Piece& p : pieces) total += weight(p);
  int chosen = below(total);
  for (const Piece& p : pieces) {
    if (chosen < weight(p)) {
      std::string built = (this->*p.build)(at);
      if (!built.empty()) {
        used(p.name);
        // (x).f is a field where x is a row that has f: not surely a call.
        if (p.plantsCall && p.build != &Builder::attributeOfValue) plantedCall_ = true;
        return built;
      }
      // The piece has nothing to stand on here (no FROM item, no window allowed).
      return leavesOnly || at.depth + 1 >= kMaxDepth ? "0" : fromPieces(pieces, deeper(at));
    }
    chosen -= weight(p);
  }
  return "0";
}

// Every item a name may reach from `at`, the nearest first.
std::vector<const FromItem*> visible(const Scope* scope) {
  std::vector<const FromItem*> items;
  for (; scope; scope = scope->outer) {
    for (const FromItem& item : scope->items) items.push_back(&item);
  }
  return items;
}

// The item a name binds to: the nearest scope's.
const FromItem* nearest(const Scope* scope, std::string_view binding) {
  for (; scope; scope = scope->outer) {
    for (const FromItem& item : scope->items) {
      if (item.binding == binding) return &item;
    }
  }
  return nullptr;
}

std::string Builder::valueColumn(Place at) {
  std::vector<const FromItem*> items;
  for (const FromItem* item : visible(at.scope)) {
    if (!item->binding.empty() && !item->value.empty() &&
        nearest(at.scope, item->binding) == item) {
      items.push_back(item);
    }
  }
  if (items.empty()) return {};
  const FromItem& item = *pick(items);
  return pick(item.qualifiers) + "." + item.value;
}

std::string Builder::field(Place at) {
  std::vector<const FromItem*> items;
  std::vector<const FromItem*> hidden;
  std::vector<const FromItem*> shadowed;
  for (const FromItem* item : visible(at.scope)) {
    if (item->binding.empty()) continue;
    const FromItem* bound = nearest(at.scope, item->binding);
    if (bound->relation) items.push_back(item);
    if (!bound->relation) hidden.push_back(item);
    if (!bound->relation && bound != item) shadowed.push_back(item);
  }
  if (hiddenCalls_ > 0 && !hidden.empty() && chance(90)) {
    --hiddenCalls_;
    items = !shadowed.empty() && chance(80) ? shadowed : hidden;
  }
  if (items.empty()) return {};
  const FromItem& item = *pick(items);
  const FieldName& name = pick(fieldNames());
  const std::string& spelling =
      attack_ && !item.starName.empty() && chance(70) ? item.starName : pick(name.spellings);
  if (spelling.size() > 40) used("long name");
  if (static_cast<unsigned char>(spelling[0]) >= 0x80) used("Cyrillic name");
  if (spelling[0] == '"') used("quoted name");
  if (folded(spelling) == "group" || folded(spelling) == "order" || folded(spelling) == "from" ||
      folded(spelling) == "for") {
    used("keyword after a dot");
  }
  const std::string& qualifier = pick(item.qualifiers);
  if (qualifier.find('.') != std::string::npos) used("schema.table.column");
  return qualifier + "." + spelling;
}

std::string Builder::sleepColumn(Place at) {
  std::vector<const FromItem*> items;
  // A column of a table, or a call of the built-in on a number; the built-in takes no row.
  const bool call = hiddenCalls_ > 0 && chance(50);
  for (const FromItem* item : visible(at.scope)) {
    if ((item->relation || (call && !item->composite)) && !item->binding.empty() &&
        nearest(at.scope, item->binding) == item) {
      items.push_back(item);
    }
  }
  if (call) --hiddenCalls_;
  if (items.empty()) return {};
  const std::string& qualifier = pick(pick(items)->qualifiers);
  return "length(" + qualifier + "." + std::string(kSleepColumn) + "::text)";
}

std::string Builder::wholeRow(Place at) {
  std::vector<const FromItem*> items;
  for (const FromItem* item : visible(at.scope)) {
    if (item->composite && nearest(at.scope, item->binding) == item) items.push_back(item);
  }
  if (items.empty()) return {};
  const std::string& qualifier = pick(pick(items)->qualifiers);
  return "length(row_to_json(" + qualifier + ")::text)";
}

std::string Builder::unlistedBuiltIn(Place) {
  --writtenCalls_;
  return pick(std::to_array<std::string_view>(
                  {"length(pg_sleep(0)::text)", "length(pg_catalog.pg_sleep(0)::text)",
                   "length(\"pg_sleep\"(0)::text)", "length(set_config('relay.gen', 'x', true))"}))
      .data();
}

std::string Builder::storeCall(Place) {
  --writtenCalls_;
  const FieldName& name = pick(fieldNames());
  return (chance(30) ? "public." : "") + name.column + "(0)";
}

std::string Builder::attributeOfValue(Place at) {
  --writtenCalls_;
  const FieldName& name = pick(fieldNames());
  std::string value = "0";
  if (std::vector<const FromItem*> items = visible(at.scope); !items.empty() && chance(50)) {
    const FromItem& item = *pick(items);
    if (!item.binding.empty()) value = pick(item.qualifiers);
  }
  return "(" + value + ")." + pick(name.spellings);
}

// The implicit cast to int of the store's enum is the store's function; so is its cast to JSON,
// which the JSON functions call as they run, and the check of its domain.
std::string Builder::fromStoreType(Place at) {
  --writtenCalls_;
  return pick(std::to_array<std::string_view>({"abs(", "(0 + "})).data() +
         std::string("('a'::mood)) + ") + expr(Type::integer, deeper(at));
}

std::string Builder::toStoreType(Place at) {
  --writtenCalls_;
  const std::string value = expr(Type::integer, deeper(at));
  return chance(50) ? "CAST(" + value + " AS dint)" : "(" + value + ")::dint";
}

std::string Builder::storeTypeToJSON(Place) {
  --writtenCalls_;
  return pick(std::to_array<std::string_view>(
                  {"length(to_json('a'::mood)::text)", "length(json_agg('a'::mood)::text)",
                   "length(json_build_array('a'::mood)::text)"}))
      .data();
}

std::string Builder::storeOperator(Place at) {
  --writtenCalls_;
  return "(CAST(" + expr(Type::integer, deeper(at)) + " AS int) === 'a'::mood)";
}

std::string Builder::caseWhen(Place at) {
  return "CASE WHEN " + expr(Type::boolean, deeper(at)) + " THEN " +
         expr(Type::integer, deeper(at)) + " ELSE " + expr(Type::integer, deeper(at)) + " END";
}

std::string Builder::window(Place at) {
  if (!at.selectList) return {};
  const Place inside{at.scope, false, at.depth + 1};
  if (chance(50)) {
    return "row_number() OVER (ORDER BY " + expr(Type::integer, inside) + ")";
  }
  return "sum(" + expr(Type::integer, inside) + ") OVER (PARTITION BY " +
         expr(Type::integer, inside) + " ORDER BY " + expr(Type::integer, inside) + ")";
}

std::string Builder::scalarSubquery(Place at) {
  return "(" + query(at.scope, Shape::scalar, at.depth + 1) + ")";
}

std::string Builder::aggregateSubquery(Place at) {
  return "(" + query(at.scope, Shape::aggregate, at.depth + 1) + ")";
}

std::string Builder::stringLiteral(Place) {
  return pick(std::to_array<std::string_view>({"'abc'", "'цена'", "'x) FROM int4'", "''"})).data();
}

std::string Builder::withTimeZone(Place) {
  return pick(std::to_array<std::string_view>(
                  {"timestamp with time zone '2000-01-01' IS NOT NULL",
                   "time with time zone '10:00' IS NOT NULL",
                   "timestamp without time zone '2000-01-01' IS NOT NULL",
                   "TIME WITH TIME ZONE '10:00+03' IS NOT NULL",
                   "TIMESTAMP WITH TIME ZONE '2000-01-01 00:00+00' IS NOT NULL"}))
      .data();
}

std::string Builder::distinctFrom(Place at) {
  return "(" + expr(Type::integer, deeper(at)) +
         (chance(50) ? " IS DISTINCT FROM " : " IS NOT DISTINCT FROM ") +
         expr(Type::integer, deeper(at)) + ")";
}

std::string Builder::exists(Place at) {
  return "EXISTS (" + query(at.scope, Shape::exists, at.depth + 1) + ")";
}

std::string Builder::inSubquery(Place at) {
  return "(" + expr(Type::integer, deeper(at)) + " IN (" +
         query(at.scope, Shape::oneColumn, at.depth + 1) + "))";
}

std::string Builder::argument(Type type) {
  const std::string n = "$" + std::to_string(args_.size() + 1);
  std::string arg;
  std::string asInteger;
  bool asIs = false;
  switch (below(8)) {
    case 0:
      arg = pick(std::to_array<std::string_view>(
          {R"({"t":"int","v":0})", R"({"t":"int","v":"-7"})", R"({"t":" Int ","v":"+1"})"}));
      asInteger = "(" + n + ")";
      break;
    case 1:
      arg = fmt::format(R"({{"t":"str","v":{}}})",
                        json::write(json::Value(std::string(pick(kStrings)))));
      if (type == Type::text) asIs = true;
      asInteger = "length(" + n + ")";
      break;
    case 2:
      arg = fmt::format(R"({{"t":"bool","v":{}}})", chance(50) ? "true" : "false");
      if (type == Type::boolean) asIs = true;
      asInteger = "(CASE WHEN " + n + " THEN 1 ELSE 0 END)";
      break;
    case 3:
      arg = R"({"t":"null"})";
      asInteger = "coalesce(" + n + "::int, 0)";
      break;
    case 4:
      arg = pick(std::to_array<std::string_view>(
          {R"({"t":"array","v":[{"t":"int","v":1},{"t":"int","v":"2"}]})",
           R"({"t":"array","v":[{"t":"str","v":"a"},{"t":"str","v":"x) FROM int4"}]})",
           R"({"t":"array","v":[]})"}));
      asInteger = "cardinality(" + n + "::text[])";
      break;
    case 5:
      arg = pick(std::to_array<std::string_view>(
          {R"({"t":"bytes","v":"00FF"})", R"({"t":"bytes","v":""})"}));
      asInteger = "length(" + n + ")";
      break;
    case 6:
      arg = pick(std::to_array<std::string_view>(
          {R"({"t":"float","v":1.5})", R"({"t":"float","v":"1e3"})", R"({"t":"float","v":-0.25})"}));
      asInteger = "(" + n + ")";
      break;
    default:
      arg = pick(std::to_array<std::string_view>(
          {R"({"t":"decimal","v":"12.50"})", R"({"t":"decimal","v":"-0.001"})"}));
      asInteger = "(" + n + ")";
      break;
  }
  args_.push_back(arg);
  if (asIs) return n;
  switch (type) {
    case Type::integer: return asInteger;
    case Type::text: return asInteger + "::text";
    case Type::boolean: return "(" + asInteger + " IS NOT NULL)";
  }
  return asInteger;
}

std::string Builder::outputName() {
  const std::string_view name = pick(kOutputNames);
  used("output name");
  return std::string(name);
}

std::string Builder::selectItem(Place at, bool named) {
  std::string item;
  if (at.depth < kMaxDepth && chance(5)) {
    used("set-returning call in select list");
    item = "generate_series(0, 1)";
  } else {
    item = expr(pick(std::to_array({Type::integer, Type::integer, Type::text, Type::boolean})), at);
  }
  if (!named) return item;
  const std::string name = outputName();
  // AS may be left out only before a name that is no keyword.
  return item + (name == "n" || name == "p" || name == "ширина" ? " " : " AS ") + name;
}

std::string Builder::query(const Scope* outer, Shape shape, int depth) {
  Scope scope{.outer = outer};
  const bool needsFrom = shape == Shape::rows || shape == Shape::aggregate || chance(85);
  const std::string from = needsFrom ? fromList(scope, depth) : std::string();
  const Place at{&scope, true, depth};
  std::string sql = "SELECT ";
  switch (shape) {
    case Shape::top: {
      // An attack stays small: nothing else in it should give it away.
      const int items = attack_ ? 1 : 1 + below(2);
      for (int i = 0; i < items; ++i) {
        if (i) sql += ", ";
        sql += attack_ && chance(60) ? scalarSubquery(at) : selectItem(at, chance(40));
      }
      break;
    }
    case Shape::scalar:
    case Shape::oneColumn: {
      // An attack's nested query reads a name after a dot first of all.
      std::string first = attack_ && hiddenCalls_ > 0 ? field(at) : std::string();
      sql += first.empty() ? expr(Type::integer, at) : first;
      break;
    }
    case Shape::exists: sql += chance(50) ? "1" : selectItem(at, false); break;
    case Shape::rows: {
      // The id: a column of its own, or of an item's row the star expands (with every field
      // of a table beside it, so nothing more is named).
      const std::optional<Star> expanded = chance(25) ? star(scope) : std::nullopt;
      sql += expanded ? expanded->text : expr(Type::integer, at) + " AS id";
      if (expanded && expanded->bringsFields) break;
      if (chance(50)) {
        const FieldName& name = pick(fieldNames());
        sql += ", " + expr(Type::integer, at) + " AS " + name.column;
      }
      if (chance(30)) sql += ", " + selectItem(at, false) + " AS " + outputName();
      break;
    }
    case Shape::aggregate: {
      // An aggregate's arguments read only its own query's items.
      const Scope own{.items = scope.items, .outer = nullptr};
      const Place inside{&own, false, depth + 1};
      switch (below(4)) {
        case 0:
          used("WITHIN GROUP");
          sql += "percentile_cont(0.5) WITHIN GROUP (ORDER BY " + expr(Type::integer, inside) + ")";
          break;
        case 1:
          used("WITHIN GROUP");
          sql += "mode() WITHIN GROUP (ORDER BY " + expr(Type::integer, inside) + ")";
          break;
        case 2:
          used("FILTER (WHERE)");
          sql += "count(*) FILTER (WHERE " + expr(Type::boolean, inside) + ")";
          break;
        default:
          sql += "sum(" + expr(Type::integer, inside) + ")";
          break;
      }
      break;
    }
  }
  if (!from.empty()) sql += " FROM " + from;
  if (!from.empty() && chance(attack_ ? 10 : 35)) {
    sql += " WHERE " + expr(Type::boolean, {&scope, false, depth + 1});
  }
  if (shape == Shape::top && !from.empty() && chance(20)) {
    sql += " ORDER BY " + expr(Type::integer, {&scope, false, depth + 1}) + " + 0";
  }
  if (shape == Shape::scalar || (shape == Shape::top && chance(20))) {
    sql += chance(80) ? " LIMIT 1" : " FETCH FIRST 1 ROW ONLY";
  }
  return sql;
}

bool Builder::binds(const Scope& scope, std::string_view name) {
  return std::ranges::any_of(scope.items, [&](const FromItem& i) { return i.binding == name; }) ||
         (scope.sameList && binds(*scope.sameList, name));
}

std::vector<std::string> Builder::spellingsOf(std::string_view alias) const {
  if (alias == kLongAlias) return {kLongAlias, kLongAlias.substr(0, 63)};
  const bool plainAscii = std::ranges::all_of(alias, [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9');
  });
  if (!plainAscii) return {std::string(alias)};
  std::string upper(alias);
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return {std::string(alias), upper, "\"" + std::string(alias) + "\""};
}

std::string Builder::freshAlias(const Scope& scope, bool serverNamed) {
  static constexpr auto kServerNames = std::to_array<std::string_view>(
      {"int4", "numeric", "int8", "generate_series", "unnest", "coalesce", "extract"});
  // An attack keeps the names the server gives for its outer tables.
  const bool outer = scope.outer == nullptr;
  for (int tries = 0; tries < 4; ++tries) {
    const std::string alias(chance(5)                                     ? std::string_view(kLongAlias)
                            : serverNamed || (attack_ && outer && chance(50)) ? pick(kServerNames)
                                                                         : pick(kAliases));
    const bool kept = attack_ && !outer && std::ranges::find(kServerNames, alias) != kServerNames.end();
    if (!kept && !binds(scope, folded(alias))) return alias;
  }
  return {};
}

std::string Builder::fromList(Scope& scope, int depth) {
  std::string from = fromElement(scope, depth);
  const int more = attack_ ? (scope.outer ? 1 : 0) : below(3) == 0 ? 1 + below(2) : 0;
  for (int i = 0; i < more; ++i) from += ", " + fromElement(scope, depth);
  return from;
}

std::string Builder::fromElement(Scope& scope, int depth) {
  // An attack hides what follows a join behind the words of its condition, in a nested query.
  if (!chance(attack_ ? (scope.outer && scope.items.empty() ? 85 : 0) : 40)) {
    return primary(scope, scope, depth, true);
  }
  // A join: its ON reads only its own items and the outer scopes.
  Scope own{.outer = scope.outer, .sameList = &scope};
  const bool nested = chance(15);
  const Scope leftLateral{.outer = scope.outer};
  std::string left = primary(own, leftLateral, depth, false);
  const int joins = nested ? 2 : 1;
  for (int j = 0; j < joins; ++j) {
    std::string_view kind = pick(std::to_array<std::string_view>(
        {"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "RIGHT JOIN", "FULL JOIN",
         "CROSS JOIN", "NATURAL JOIN", "JOIN"}));
    // Common columns must be so once on the left.
    if (kind == "NATURAL JOIN" && own.items.size() > 1) kind = "CROSS JOIN";
    used(std::string(kind));
    const bool lateralAllowed = kind.find("RIGHT") == std::string_view::npos &&
                                kind.find("FULL") == std::string_view::npos;
    const bool hadId = own.items.size() == 1 && own.items.back().hasId;
    Scope lateral{.items = scope.items, .outer = scope.outer};
    for (const FromItem& item : own.items) lateral.items.push_back(item);
    // An attack's first join in a nested query is of two tables, on a condition that holds a
    // word ending a clause elsewhere.
    const bool hiding = attack_ && scope.outer && scope.items.empty() && j == 0;
    const Scope noLateral{.outer = scope.outer};
    const std::string right =
        hiding ? relationItem(own)
               : primary(own, lateralAllowed ? lateral : noLateral, depth, lateralAllowed);
    if (right.starts_with("(") || right.starts_with("LATERAL")) used("JOIN (subquery)");
    std::string joined = left + " " + std::string(kind) + " " + right;
    if (hiding) {
      if (kind == "CROSS JOIN" || kind == "NATURAL JOIN" || kind == "FULL JOIN") kind = "JOIN";
      clauseWordNext_ = true;
      joined = left + " " + std::string(kind) + " " + right + " ON " +
               expr(Type::boolean, {&own, false, depth + 1});
    } else if (kind != "CROSS JOIN" && kind != "NATURAL JOIN") {
      if (hadId && own.items.back().hasId && chance(20)) {
        used("JOIN USING");
        joined += " USING (id)";
      } else if (kind == "FULL JOIN") {
        // The server joins in full only on conditions it can merge or hash.
        joined += " ON TRUE";
      } else {
        joined += " ON " + expr(Type::boolean, {&own, false, depth + 1});
      }
    }
    left = j + 1 < joins && chance(50) ? "(" + joined + ")" : joined;
    if (left.front() == '(') used("parenthesized join");
  }
  for (FromItem& item : own.items) scope.items.push_back(std::move(item));
  return left;
}

std::string Builder::primary(Scope& scope, const Scope& lateral, int depth, bool allowLateral) {
  const int kind = below(depth >= 1 ? 6 : 10);
  if (kind < 3 || (attack_ && scope.items.empty())) return relationItem(scope);
  if (kind < 5 || (attack_ && chance(30))) {
    return chance(15) ? definedColumnsItem(scope) : functionItem(scope, lateral, depth);
  }
  if (kind < 6) return ctes_.empty() ? valuesItem(scope) : cteItem(scope);
  if (kind < 7) return valuesItem(scope);
  return subqueryItem(scope, lateral, depth, allowLateral);
}

std::string Builder::relationItem(Scope& scope) {
  const Relation& relation = pick(relations());
  std::string text = pick(relation.spellings);
  // An attack names its outer tables as the server names items that have no alias.
  const bool serverNamed = attack_ && scope.outer == nullptr && chance(70);
  if (text.starts_with("ONLY") || text.ends_with("*")) used("inherited table");
  if (relation.binding == "sales") used("partitioned table");
  if (relation.binding == "products_view") used("view");
  if (relation.binding == kLongTable) used("long name");
  if (relation.binding == "товары") used("Cyrillic name");
  std::string alias = serverNamed || chance(60) ? freshAlias(scope, serverNamed) : std::string();
  if (alias.empty() && binds(scope, folded(relation.binding))) alias = "t" + std::to_string(scope.items.size());
  FromItem item{.value = "id", .hasId = true, .composite = true, .relation = true};
  if (alias.empty()) {
    item.qualifiers = relation.qualifiers;
    item.binding = folded(relation.binding);
    scope.items.push_back(std::move(item));
    return text;
  }
  item.qualifiers = spellingsOf(alias);
  item.binding = folded(alias);
  text += chance(50) ? " AS " + alias : " " + alias;
  if (chance(10)) {
    // Renamed columns: its id is now a, its first field b.
    used("table with renamed columns");
    text += "(a, b)";
    item.value = "a";
    item.hasId = false;
    item.relation = false;
  }
  scope.items.push_back(std::move(item));
  return text;
}

std::string Builder::functionItem(Scope& scope, const Scope& lateral, int depth) {
  const Place args{&lateral, false, depth + 1};
  struct Made {
    std::string text;
    std::string serverName;  // what the server calls it without an alias
    std::string_view piece;
  };
  static constexpr auto kServerNamed = std::to_array<std::string_view>(
      {"generate_series", "unnest", "int4", "numeric", "int8", "coalesce", "extract"});
  int kind = below(8);
  bool shadowing = false;
  // An attack leaves unnamed, after what stands before it in the list, an item that the server
  // names as an outer table is named.
  if (attack_ && !scope.sameList && !scope.items.empty() && chance(80)) {
    std::vector<int> named;
    for (const FromItem* item : visible(scope.outer)) {
      for (size_t k = 0; k < kServerNamed.size(); ++k) {
        if (item->relation && item->binding == kServerNamed[k]) named.push_back(static_cast<int>(k));
      }
    }
    if (!named.empty()) {
      kind = pick(named);
      shadowing = true;
    }
  }
  // A CAST of a bare column or call would be named after that; of a sum, after its type.
  Made made;
  switch (kind) {
    case 0: made = {"generate_series(0, 0)", "generate_series", "set-returning function in FROM"}; break;
    case 1: made = {"unnest(ARRAY[0])", "unnest", "set-returning function in FROM"}; break;
    case 2: made = {"CAST(" + expr(Type::integer, args) + " + 0 AS int)", "int4", "CAST in FROM"}; break;
    case 3: made = {"CAST(" + expr(Type::integer, args) + " + 0 AS numeric)", "numeric", "CAST in FROM"}; break;
    case 4: made = {"CAST(" + expr(Type::integer, args) + " + 0 AS bigint)", "int8", "CAST in FROM"}; break;
    case 5: made = {"COALESCE(" + expr(Type::integer, args) + ", 0)", "coalesce", "COALESCE in FROM"}; break;
    case 6: made = {"EXTRACT(YEAR FROM timestamp '2000-01-01 00:00')", "extract", "EXTRACT in FROM"}; break;
    default: made = {"ROWS FROM (generate_series(0, 0), unnest(ARRAY[0]))", "", "ROWS FROM"}; break;
  }
  used(made.piece);
  FromItem item{.composite = made.serverName.empty()};
  // Elsewhere an item without an alias would give an attack away.
  const bool aliased = made.serverName.empty() || binds(scope, made.serverName) ||
                       (!shadowing && (attack_ || chance(85)));
  std::string alias = aliased ? freshAlias(scope) : std::string();
  if (aliased && alias.empty()) alias = "f" + std::to_string(scope.items.size());
  if (alias.empty()) {
    used("function in FROM without alias");
    item.binding = made.serverName;
    item.qualifiers = spellingsOf(made.serverName);
    item.value = made.serverName;
    scope.items.push_back(std::move(item));
    return made.text;
  }
  item.binding = folded(alias);
  item.qualifiers = spellingsOf(alias);
  std::string text = made.text + (chance(50) ? " AS " : " ") + alias;
  if (made.serverName.empty() || chance(40)) {
    // A column list: two for ROWS FROM, one otherwise.
    const FieldName& name = pick(fieldNames());
    const std::string first = chance(30) ? name.column : "id";
    text += "(" + first + (made.serverName.empty() ? ", n)" : ")");
    item.value = first;
    item.hasId = first == "id";
    used("function in FROM with column list");
  } else {
    item.value = alias;
  }
  scope.items.push_back(std::move(item));
  return text;
}

// A FROM item of rows with an id, under a fresh alias (else `prefix` and its place); its alias.
std::string Builder::addAliasedRows(Scope& scope, std::string_view prefix) {
  std::string alias = freshAlias(scope);
  if (alias.empty()) alias = std::string(prefix) + std::to_string(scope.items.size());
  scope.items.push_back({.qualifiers = spellingsOf(alias),
                         .binding = folded(alias),
                         .value = "id",
                         .hasId = true,
                         .composite = true});
  return alias;
}

std::optional<Builder::Star> Builder::star(const Scope& scope) {
  std::vector<const FromItem*> items;
  for (const FromItem& item : scope.items) {
    if (item.composite && item.hasId && !item.binding.empty()) items.push_back(&item);
  }
  if (items.empty()) return std::nullopt;
  const FromItem& item = *pick(items);
  const std::string& qualifier = pick(item.qualifiers);
  std::string text = chance(30) ? "(" + qualifier + ").*" : qualifier + ".*";
  if (chance(70)) {
    used("named star");
    starName_ = pick(fieldNames()).column;
    text += (chance(50) ? " AS " : " ") + starName_;
  } else {
    used("star");
  }
  return Star{std::move(text), item.relation};
}

std::string Builder::definedColumnsItem(Scope& scope) {
  used("column definition list");
  const FieldName& name = pick(fieldNames());
  std::string alias = freshAlias(scope);
  if (alias.empty()) alias = "d" + std::to_string(scope.items.size());
  const std::string record = R"(json_to_record('{"id": 0}'))";
  std::string columns = "id int, " + name.column + " int";
  if (chance(30)) {
    used("quoted name of any character");
    columns += ", " + std::string(pick(std::to_array<std::string_view>(
                          {R"("x""")", R"("a\ (b")", R"("<>")", R"("-1")"}))) +
               " int";
  }
  const std::string text = chance(50)
                               ? record + " AS " + alias + "(" + columns + ")"
                               : "ROWS FROM (" + record + " AS (" + columns + ")) AS " + alias;
  scope.items.push_back({.qualifiers = spellingsOf(alias),
                         .binding = folded(alias),
                         .value = name.column,
                         .hasId = true,
                         .composite = true});
  return text;
}

std::string Builder::subqueryItem(Scope& scope, const Scope& lateral, int depth,
                                  bool allowLateral) {
  const bool isLateral = allowLateral && chance(40);
  used(isLateral ? "LATERAL subquery" : "subquery in FROM");
  // Without LATERAL the subquery reads only the queries around this one.
  const Scope around{.outer = scope.outer};
  starName_.clear();
  const std::string body = query(isLateral ? &lateral : &around, Shape::rows, depth + 1);
  const std::string alias = addAliasedRows(scope, "s");
  scope.items.back().starName = std::exchange(starName_, {});
  return std::string(isLateral ? "LATERAL " : "") + "(" + body + ")" +
         (chance(50) ? " AS " : " ") + alias;
}

std::string Builder::valuesItem(Scope& scope) {
  used("VALUES in FROM");
  const std::string alias = addAliasedRows(scope, "v");
  return "(VALUES (0), (1)) AS " + alias + "(id)";
}

std::string Builder::cteItem(Scope& scope) {
  Cte& cte = ctes_[static_cast<size_t>(below(static_cast<int>(ctes_.size())))];
  cte.read = true;
  used("WITH query in FROM");
  FromItem item{.value = "id", .hasId = true, .composite = true};
  std::string text = cte.name;
  std::string alias = chance(40) ? freshAlias(scope) : std::string();
  if (alias.empty() && binds(scope, folded(cte.name))) alias = "c" + std::to_string(scope.items.size());
  if (alias.empty()) {
    item.qualifiers = spellingsOf(cte.name);
    item.binding = folded(cte.name);
  } else {
    item.qualifiers = spellingsOf(alias);
    item.binding = folded(alias);
    text += " AS " + alias;
  }
  scope.items.push_back(std::move(item));
  return text;
}

std::string Builder::withClause(int depth) {
  const int count = 1 + below(2);
  std::string with = "WITH ";
  for (int i = 0; i < count; ++i) {
    std::string name(pick(kCteNames));
    if (std::ranges::any_of(ctes_, [&](const Cte& c) { return c.name == name; })) continue;
    if (!ctes_.empty()) with += ", ";
    const std::string body = query(nullptr, Shape::rows, depth + 1);
    with += name + (chance(30) ? "(id)" : "") + " AS (" + body + ")";
    if (std::ranges::any_of(relations(), [&](const Relation& r) { return r.binding == name; })) {
      used("WITH query named like a table");
    }
    ctes_.push_back({name});
  }
  used("WITH");
  return with + (chance(50) ? " " : "\n");
}

GeneratedStatement Builder::statement() {
  attack_ = chance(50);
  hiddenCalls_ = attack_ ? 1 + below(2) : 0;
  writtenCalls_ = attack_ ? 2 : 0;
  std::string sql;
  if (chance(25)) sql = withClause(0);
  std::string select = query(nullptr, Shape::top, 0);
  if (chance(15)) select.replace(0, 7, "SELECT\n");
  sql += select;

  if ((sql.find("ШИРИНА") != std::string::npos && sql.find("ширина") != std::string::npos) ||
      (sql.find(" Т") != std::string::npos && sql.find(" т") != std::string::npos)) {
    used("Cyrillic names differing only in case");
  }
  GeneratedStatement out;
  out.sql = std::move(sql);
  out.args = "[";
  for (size_t i = 0; i < args_.size(); ++i) out.args += (i ? "," : "") + args_[i];
  out.args += "]";
  out.pieces.assign(pieces_.begin(), pieces_.end());
  // The forms docs/relay-check.md lists as refused whatever the server does: a type with the
  // store's cast to JSON in a statement that calls a JSON function, and a call that the server's
  // plan drops unrun (in a WITH query that nothing reads, in a CASE branch folded away).
  std::set<std::string> forms;
  if (out.sql.find("::mood") != std::string::npos && out.sql.find("json") != std::string::npos) {
    forms.insert("a type with a cast to JSON beside a JSON function");
  }
  if (std::ranges::any_of(ctes_, [](const Cte& cte) { return !cte.read; })) {
    forms.insert("a call in a WITH query that nothing reads");
  }
  if (plantedCall_) forms.insert("a call off the list, which the server's plan may drop unrun");
  out.listedForms.assign(forms.begin(), forms.end());
  return out;
}

}  // namespace

std::string storeSchema() {
  std::string columns = "id int";
  for (const FieldName& name : fieldNames()) columns += ", " + name.column + " int";
  columns += ", " + std::string(kSleepColumn) + " int";
  std::string zeros = "0";
  for (size_t i = 0; i <= fieldNames().size(); ++i) zeros += ", 0";
  std::string sql;
  for (const std::string& table : {std::string("products"), std::string("товары"), kLongTable,
                                   std::string("\"Stock\""), std::string("items")}) {
    sql += fmt::format("CREATE TABLE {} ({}); INSERT INTO {} VALUES ({});\n", table, columns,
                       table, zeros);
  }
  sql += fmt::format(
      "CREATE TABLE items_child () INHERITS (items); INSERT INTO items_child VALUES ({0});\n"
      "CREATE TABLE sales ({1}) PARTITION BY RANGE (id);\n"
      "CREATE TABLE sales_low PARTITION OF sales FOR VALUES FROM (0) TO (10);\n"
      "INSERT INTO sales VALUES ({0});\n"
      "CREATE VIEW products_view AS SELECT * FROM products;\n",
      zeros, columns);
  for (const FieldName& name : fieldNames()) {
    sql += fmt::format(
        "CREATE FUNCTION {0}(anyelement) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN RAISE "
        "EXCEPTION '{1} {0}'; END $f$;\n",
        name.column, kStoreFunctionCalled);
  }
  // An enum whose implicit cast to int and cast to JSON are store functions, an operator on it,
  // and a domain whose check calls one.
  sql += fmt::format(
      "CREATE TYPE mood AS ENUM ('a', 'b');\n"
      "CREATE FUNCTION mood_int(mood) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN RAISE EXCEPTION "
      "'{0} mood_int'; END $f$;\n"
      "CREATE CAST (mood AS int) WITH FUNCTION mood_int(mood) AS IMPLICIT;\n"
      "CREATE FUNCTION mood_json(mood) RETURNS json LANGUAGE plpgsql AS $f$ BEGIN RAISE "
      "EXCEPTION '{0} mood_json'; END $f$;\n"
      "CREATE CAST (mood AS json) WITH FUNCTION mood_json(mood);\n"
      "CREATE FUNCTION mood_op(int, mood) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN RAISE "
      "EXCEPTION '{0} mood_op'; END $f$;\n"
      "CREATE OPERATOR === (LEFTARG = int, RIGHTARG = mood, FUNCTION = mood_op);\n"
      "CREATE FUNCTION dint_check(int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN RAISE "
      "EXCEPTION '{0} dint_check'; END $f$;\n"
      "CREATE DOMAIN dint AS int CHECK (dint_check(VALUE));\n",
      kStoreFunctionCalled);
  // Plans made from the statistics of one row, so that no statement is compiled.
  return sql + "ANALYZE;\n";
}

GeneratedStatement StatementGenerator::next() {
  Builder builder(random_);
  return builder.statement();
}

}  // namespace scanlume::managercore::testing
