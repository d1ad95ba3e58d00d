#pragma once

#include "internal/settings/listeners.h"

namespace scanlume::managercore {

// Where the core listens and where it finds the connector (where the connector listens,
// unless set); tests move both to free loopback ports.
inline constexpr const settings::Setting& kListenAddress = settings::kManagerCoreListen;
inline constexpr settings::FollowingSetting kConnectorURL{
    "SCANLUME_MANAGER_CORE_CONNECTOR", settings::kConnectorListen, settings::localURL};

// The core's start-up; returns only when it cannot go on (the exit status, 1).
int runManagerCore();

}  // namespace scanlume::managercore
