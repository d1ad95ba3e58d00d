#pragma once

// A full snapshot's pages staged append-only beside the catalog's tables and moved into them
// in the order of their keys once the source has sent them all. Ids that a source spreads over
// the key space (1C's GUIDs) would otherwise land each product's rows on random pages of a
// dozen keyed tables and indexes, written again with every page's commit; a snapshot of sorted
// ids loads three to four times faster than one in the source's order.
//
// The stage gives exactly the rows that writing each page into the tables gives. A page that
// could come out otherwise, or that fails, is written into the tables instead, after the rows
// staged before it: one that sends a product again (its earlier rows have to go first), one
// whose product rows collide on a key, and any page whose staging failed, so that its error is
// the one the tables' own write reports.

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/errors/error.h"
#include "internal/sqlitedriver/database.h"

namespace scanlume::catalogdb {

class SnapshotStaging {
 public:
  // Creates the stage tables in db's temporary schema: gone with the connection.
  static Result<SnapshotStaging> create(sqlite::Database& db);

  // Stages the page in one transaction of its own; false, with nothing of it kept, when it
  // has to be written into the tables.
  bool stage(sqlite::Database& db, const std::vector<api2::Product>& items,
             std::string_view updatedAt);
  // What becomes of the stage once its rows are moved: emptied for the pages still to come, or
  // left as it is when the connection, and its temporary schema with it, ends next (emptying
  // it costs about a tenth of the finalize).
  enum class AfterMove { empty, keep };
  // Moves every staged row into the catalog's tables, table by table in key order; inside the
  // caller's transaction.
  Result<void> moveStaged(sqlite::Database& db, AfterMove after);
  // Notes the products of a page written into the tables.
  void noteWritten(const std::vector<api2::Product>& items);

 private:
  SnapshotStaging() = default;
  Result<void> moveTables(sqlite::Database& db, AfterMove after);

  // Products are told apart by a hash of their id: two ids that share one only send a page
  // into the tables.
  boost::unordered_flat_set<std::uint64_t> written_;
};

}  // namespace scanlume::catalogdb
