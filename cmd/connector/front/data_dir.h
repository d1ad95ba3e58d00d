#pragma once

#include "internal/errors/error.h"

namespace scanlume::connector {

// Makes the data folder (SCANLUME_CONNECTOR_DATA) with mode 0755 when it is missing.
Status ensureDataDir();

}  // namespace scanlume::connector
