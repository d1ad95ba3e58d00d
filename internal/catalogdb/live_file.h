#pragma once

// Which file lies under a catalog's live path P, settled by the catalog's own open before it
// opens P: nothing else creates or replaces it. A swap keeps the catalog it replaced as
// P.last-good; when P is missing (a cut between the swap's renames), holds nothing, or cannot
// be read as a database while P.last-good opens as a catalog, P.last-good is put back.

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

// Puts P.last-good back when there is no P. A rename that fails is returned: P stays missing
// rather than being made empty by an open.
Result<void> putBackMissing(const std::string& path, const LiveFileSeams& seams);

// Whether P holds no bytes at all: what an open interrupted before its first write leaves, or a
// reader that created the file it looked for.
bool emptyLiveFile(const std::string& path);

// P could not be used (`why`): when P.last-good opens as a catalog, P (with its companions) is
// kept as P.corrupt.<local time>, synced and logged, and P.last-good is put back in its place;
// true then. False, with nothing touched, when there is no usable P.last-good.
Result<bool> replaceUnusable(const std::string& path, std::string_view why,
                             const LiveFileSeams& seams);

}  // namespace scanlume::catalogdb
