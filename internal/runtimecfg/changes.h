#pragma once

// How a save of changes lays one program's changes onto config.json as it stands: the
// connector, the manager core and the desktop manager each load the file, change their copy
// and save, and what another one saved meanwhile must survive what this save did not change.

#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtimecfg {

// `current` (the file as it stands) with what `changed` changes against `base` (the copy it was
// made from). Each top-level setting counts on its own, except the source settings: they are
// one copy, with its time stamp (source_updated_at_ms), acknowledgement (source_dirty) and
// revision. When both this save and a save since `base` changed that copy, the newer stamp
// wins it whole, so an acknowledgement or a copy from the central service never lands on a
// newer local copy, nor a local copy on a newer one; at the same stamp they are one version
// and both saves' settings stay.
Result<RuntimeConfig> withChanges(const RuntimeConfig& current, const RuntimeConfig& base,
                                  const RuntimeConfig& changed);

}  // namespace scanlume::runtimecfg
