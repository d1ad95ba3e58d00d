#pragma once

// What a configuration posted to /api/internal/config/save may change. The route takes no token,
// so the stored trust decides: a signed bundle must verify against the key pinned in the stored
// configuration (the central service's default key while nothing is pinned), and the pinned key
// itself is never replaced once set.

#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

// The posted configuration as it is to be saved, or the verification error (nothing may be
// saved then). A bundle without a signature passes unchecked; a verified bundle keeps the payload
// its signature covers.
Result<runtimecfg::RuntimeConfig> admitPostedConfig(runtimecfg::RuntimeConfig posted,
                                                    const runtimecfg::RuntimeConfig& stored);

}  // namespace scanlume::runtime
