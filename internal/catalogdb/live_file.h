#pragma once

// Which file lies under a catalog's live path P, settled by the owner's open before it opens P
// (see CatalogOptions::role): no other opener creates, renames or replaces it. A swap keeps the
// catalog it replaced as P.last-good; when P is missing (a cut between the swap's renames),
// holds nothing, or cannot be read as a catalog while P.last-good is a whole, ready catalog,
// P.last-good is put back. A file and its SQLite companions ("-wal", "-shm") always move
// together: a log whose file is gone is set aside, never left for SQLite to read into another.

#include <filesystem>
#include <functional>
#include <string>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::catalogdb {

// What the settling does through the store's seams (see CatalogOptions).
struct LiveFileSeams {
  clock::Clock& clock;  // names the damaged copy
  // Asked before the rename that puts P.last-good back, as SwapStep::restoreLive.
  const std::function<Result<void>(SwapStep)>& fault;
  const std::function<Result<void>(const std::filesystem::path&)>& syncFolder;
};

// When there is no P: a log and shared-memory file left under P's names are set aside, and a
// usable P.last-good (see usableCatalog) is put back. A rename that fails is returned: P stays
// missing rather than being made empty by an open.
Result<void> putBackMissing(const std::string& path, const LiveFileSeams& seams);

// Whether P holds no bytes at all: what an open interrupted before its first write leaves, or a
// reader that created the file it looked for.
bool emptyLiveFile(const std::string& path);

// Whether the file is a catalog worth serving in place of one that cannot be: a catalog of a
// layout this release reads, ready (a full catalog was finalized into it, which the first
// start's empty one never was), whose pages pass SQLite's quick check.
bool usableCatalog(const std::string& path);

// P could not be used (`why`): when P.last-good is usable, P (with its companions) is kept as a
// damaged copy (P.corrupt.<local time>.<UTC time>, see clock/copy_names.h), synced and logged,
// and P.last-good is put back in its place; true then. False, with nothing touched, when there
// is no usable P.last-good. The oldest copies go beyond the newest two, and beyond what leaves
// the folder's disk room for the next full snapshot (as large as P).
Result<bool> replaceUnusable(const std::string& path, std::string_view why,
                             const LiveFileSeams& seams);

}  // namespace scanlume::catalogdb
