#include "cmd/manager-core/relay/relay_sql_server_tree.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace scanlume::managercore {
namespace {

// The node types of an analysed SELECT whose functions, operators and types the reader finds.
// A node of any other type is refused.
constexpr auto kKnownNodes = std::to_array<std::string_view>({
    "AGGREF",           "ALIAS",           "ARRAYCOERCEEXPR", "ARRAYEXPR",
    "BOOLEANTEST",      "BOOLEXPR",        "CASEEXPR",        "CASETESTEXPR",
    "CASEWHEN",         "COALESCEEXPR",    "COERCETODOMAIN",  "COERCETODOMAINVALUE",
    "COERCEVIAIO",      "COLLATEEXPR",     "COMMONTABLEEXPR", "CONST",
    "CONVERTROWTYPEEXPR", "CTECYCLECLAUSE", "CTESEARCHCLAUSE", "DISTINCTEXPR",
    "FIELDSELECT",      "FROMEXPR",        "FUNCEXPR",        "GROUPINGFUNC",
    "GROUPINGSET",      "JOINEXPR",        "MINMAXEXPR",      "NAMEDARGEXPR",
    "NULLIFEXPR",       "NULLTEST",        "OPEXPR",          "PARAM",
    "QUERY",            "RANGETBLENTRY",   "RANGETBLFUNCTION", "RANGETBLREF",
    "RELABELTYPE",      "ROWCOMPAREEXPR",  "ROWEXPR",         "SCALARARRAYOPEXPR",
    "SETOPERATIONSTMT", "SORTGROUPCLAUSE", "SQLVALUEFUNCTION", "SUBLINK",
    "SUBSCRIPTINGREF",  "TARGETENTRY",     "VAR",             "WINDOWCLAUSE",
    "WINDOWFUNC",
});

// Fields that hold the types of values read (from tables, lists and queries), not made.
constexpr auto kReadTypeFields = std::to_array<std::string_view>(
    {"vartype", "coltypes", "ctecoltypes", "aggargtypes"});

// Fields whose names speak of a type but hold a kind of node, not a type's id.
constexpr auto kKindFields = std::to_array<std::string_view>(
    {"commandtype", "jointype", "sublinktype", "rctype", "nulltesttype", "booltesttype"});

// One token of the node text as the server's reader splits it: a bracket, or a run up to a
// blank or bracket in which a backslash keeps the next character, or a quoted string.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // Empty at the end.
  std::string_view next() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t')) {
      ++at_;
    }
    if (at_ >= text_.size()) return {};
    const std::size_t begin = at_;
    const char c = text_[at_];
    if (c == '(' || c == ')' || c == '{' || c == '}') {
      ++at_;
    } else if (c == '"') {
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        if (text_[at_] == '\\') ++at_;
      }
      at_ = std::min(at_ + 1, text_.size());
    } else {
      while (at_ < text_.size()) {
        const char d = text_[at_];
        if (d == ' ' || d == '\n' || d == '\t' || d == '(' || d == ')' || d == '{' || d == '}') {
          break;
        }
        at_ += d == '\\' ? 2 : 1;
      }
      at_ = std::min(at_, text_.size());
    }
    return text_.substr(begin, at_ - begin);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<std::uint32_t> oidOf(std::string_view token) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::string lowered(std::string_view field) {
  std::string out(field);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An open node, or an open list (of the field that holds it).
struct Frame {
  bool list = false;
  std::string_view type{};  // a node's
  std::string field{};      // a list's, lower-cased
  std::uint32_t funcid = 0;
  std::optional<std::uint32_t> funcformat{};
};

class Reader {
 public:
  std::optional<ServerTreeReach> read(std::string_view text) {
    Tokens tokens(text);
    bool seenNode = false;
    for (std::string_view token = tokens.next(); !token.empty(); token = tokens.next()) {
      if (token == "{") {
        const std::string_view type = tokens.next();
        if (std::ranges::find(kKnownNodes, type) == kKnownNodes.end()) return std::nullopt;
        stack_.push_back({.type = type});
        field_.clear();
        seenNode = true;
      } else if (token == "}") {
        if (stack_.empty() || stack_.back().list) return std::nullopt;
        closeNode(stack_.back());
        stack_.pop_back();
        field_.clear();
      } else if (token == "(") {
        stack_.push_back({.list = true, .field = std::move(field_)});
        field_.clear();
      } else if (token == ")") {
        if (stack_.empty() || !stack_.back().list) return std::nullopt;
        stack_.pop_back();
        field_.clear();
      } else if (token.front() == ':') {
        if (stack_.empty() || stack_.back().list) return std::nullopt;
        field_ = lowered(token.substr(1));
      } else if (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.list) {
          listValue(top.field, token);
        } else if (!field_.empty()) {
          value(top, field_, token);
          field_.clear();
        }
      }
      if (refused_) return std::nullopt;
    }
    if (!stack_.empty() || !seenNode) return std::nullopt;
    for (std::vector<std::uint32_t>* ids :
         {&reach_.calls, &reach_.casts, &reach_.supportFunctions, &reach_.operators,
          &reach_.madeTypes, &reach_.readTypes}) {
      std::ranges::sort(*ids);
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    return std::move(reach_);
  }

 private:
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
    const std::string_view type = node.type;
    if (type == "FUNCEXPR" && field == "funcid") node.funcid = *id;
    if (type == "FUNCEXPR" && field == "funcformat") node.funcformat = *id;
    if ((type == "AGGREF" && field == "aggfnoid") || (type == "WINDOWFUNC" && field == "winfnoid")) {
      add(reach_.calls, *id);
    }
    if (field == "opno" || field == "eqop" || field == "sortop" || field == "cycle_mark_neop") {
      add(reach_.operators, *id);
    }
    if (field == "opfuncid" || field == "hashfuncid" || field == "negfuncid" ||
        field == "startinrangefunc" || field == "endinrangefunc") {
      add(reach_.supportFunctions, *id);
    }
    // A cast to a domain runs the domain's checks, which may call any function.
    if (type == "COERCETODOMAIN" && field == "resulttype" && *id >= kFirstStoreObjectId) {
      refused_ = true;
    }
    typeField(field, *id);
  }

  void typeField(const std::string& field, std::uint32_t id) {
    if (field.find("type") == std::string::npos || field.find("typmod") != std::string::npos ||
        std::ranges::find(kKindFields, field) != kKindFields.end()) {
      return;
    }
    const bool read = std::ranges::find(kReadTypeFields, field) != kReadTypeFields.end();
    add(read ? reach_.readTypes : reach_.madeTypes, id);
  }

  void closeNode(const Frame& node) {
    if (node.type != "FUNCEXPR") return;
    // COERCE_EXPLICIT_CAST and COERCE_IMPLICIT_CAST carry out casts; a call (0), the grammar's
    // forms (3) and any other form are calls.
    const bool cast = node.funcformat && (*node.funcformat == 1 || *node.funcformat == 2);
    add(cast ? reach_.casts : reach_.calls, node.funcid);
    if (node.funcid == 0) refused_ = true;
  }

  std::vector<Frame> stack_;
  std::string field_;
  // A cast to a domain of the store's own, or a call of no function the text names.
  bool refused_ = false;
  ServerTreeReach reach_;
};

}  // namespace

std::optional<ServerTreeReach> readServerTree(std::string_view nodeText) {
  return Reader().read(nodeText);
}

}  // namespace scanlume::managercore
