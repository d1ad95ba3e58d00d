#pragma once

// What the FROM items of a relay statement say about its qualified names. The server reads x.f
// as the column f of the FROM item x when x has one, and as the call f(x) when it has none; the
// guard may take x.f for a column only where it knows every relation x can stand for, and the
// session's catalog then says whether each has the column (relay_sql_resolve.h).
//
// The reading is conservative: a qualifier that also appears where the guard does not know
// what it binds (a subquery's or a function's alias, a WITH query, a column, a relation with a
// list of column aliases), or that the server could take for another name once it folds and
// cuts both, stands for nothing known, and so does every qualifier of a statement that has a
// function in FROM without an alias (the server names such an item itself).

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/manager-core/relay/relay_sql_tokens.h"

namespace scanlume::managercore {

class RangeNames {
 public:
  explicit RangeNames(const std::vector<SqlToken>& code);

  // True for the names of a relation written as a FROM item (FROM s.t AS x): they name no
  // column and no function.
  bool inRelation(std::size_t token) const;

  // The relations, as the statement writes them, that the qualifier at `token` (the x of x.f)
  // may stand for; empty when it may stand for anything else as well, or for nothing.
  std::vector<std::string> relationsOf(std::size_t token) const;

 private:
  struct Binding {
    // As the statement writes it: s.t.
    std::string relation;
    // The key of a relation named without a schema, which a WITH query of that name would hide.
    std::string bareRelation;
  };

  // The FROM item that begins at `first`.
  void readItem(std::size_t first);
  // The function (or functions) of a FROM item, whose arguments open at `open`.
  void readFunctionItem(std::size_t open);

  const std::vector<SqlToken>& code_;
  std::vector<std::optional<std::size_t>> closing_;
  std::vector<bool> inRelation_;
  std::vector<bool> binds_;     // the alias or the relation name that a FROM item goes by
  std::vector<bool> itemOpen_;  // a "(" that opens a FROM item: a subquery or joined items
  std::multimap<std::string, Binding> bindings_;
  std::set<std::string> unknown_;  // keys of names that appear where they may bind anything
  bool unnamedItems_ = false;
};

}  // namespace scanlume::managercore
