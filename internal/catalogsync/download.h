#pragma once

// Checks shared by the two download procedures of a sync pass (full snapshot and delta
// batches), which treat every reply of the 1C HTTP service as untrusted.

#include <string_view>

#include "internal/api2/records.h"
#include "internal/errors/error.h"

namespace scanlume::catalogsync {

// One item of a snapshot page or a delta batch: a non-blank external_id; in a delta a revision
// of at least 1 and a change_token; a live item's variant with price_found has a price.
Result<void> validateItem(bool fromDelta, const api2::Product& item);

// A reply names the pass's source when its source is empty, or equal after trimming and
// ignoring letter case.
bool sameSource(std::string_view passSource, std::string_view replySource);

}  // namespace scanlume::catalogsync
