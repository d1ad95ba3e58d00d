/*
 * Builds the one-row insert text of each catalog table once, for the main schema and for the temp
 * stage tables, and hands it out by reference.
 */
#include "internal/catalogdb/catalog_tables.h"

#include <fmt/format.h>

namespace scanlume::catalogdb {

const std::string& insertStatement(CatalogTable table, RowTarget target) {
  // Built at first use and never changed after.
  static const auto statements = [] {
    std::array<std::array<std::string, kCatalogTables.size()>, 2> built;
    for (size_t t = 0; t < kCatalogTables.size(); ++t) {
      const TableLayout& layout = kCatalogTables[t];
      // Starts at one mark, so 3 columns give "?,?,?"; a columnCount that differs from the names
      // listed makes SQLite reject the statement.
      std::string marks = "?";
      for (size_t c = 1; c < layout.columnCount; ++c) marks += ",?";
      built[0][t] =
          fmt::format("INSERT {}INTO main.{}({}) VALUES({})", layout.replaces ? "OR REPLACE " : "",
                      layout.name, layout.columns, marks);
      // Never OR REPLACE, even where the layout replaces.
      built[1][t] = fmt::format("INSERT INTO temp.{}{}({}) VALUES({})", kStagePrefix, layout.name,
                                layout.columns, marks);
    }
    return built;
  }();
  return statements[target == RowTarget::stage ? 1 : 0][static_cast<size_t>(table)];
}

}  // namespace scanlume::catalogdb
