#pragma once

#include "internal/settings/settings.h"

namespace scanlume::managercore {

// Where the core listens and where it finds the connector; tests move both to free loopback
// ports.
inline constexpr settings::Setting kListenAddress{"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:9098"};
inline constexpr settings::Setting kConnectorURL{"SCANLUME_MANAGER_CORE_CONNECTOR",
                                                 "http://127.0.0.1:8096"};

// The core's start-up; returns only when it cannot go on (the exit status, 1).
int runManagerCore();

}  // namespace scanlume::managercore
