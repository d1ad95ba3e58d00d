#pragma once

#include "internal/settings/settings.h"

namespace scanlume::connector {

// Where the connector listens; tests move it to a free loopback port.
inline constexpr settings::Setting kListenAddress{"SCANLUME_CONNECTOR_LISTEN", "0.0.0.0:8096"};

// The connector's start-up; returns only when the listener fails (the exit status, 1).
int runConnector();

}  // namespace scanlume::connector
