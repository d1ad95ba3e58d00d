#pragma once

#include "internal/settings/settings.h"

namespace scanlume::connector {

// Where the connector listens; tests move it to a free loopback port.
inline constexpr settings::Setting kListenAddress{"SCANLUME_CONNECTOR_LISTEN", "0.0.0.0:8096"};
// The UDP port of LAN discovery; tests give 0, a port the system picks, so that connectors
// running at once do not compete for it.
inline constexpr settings::Setting kDiscoveryPort{"SCANLUME_CONNECTOR_DISCOVERY_PORT", "8096"};

// The connector's start-up; returns only when the listener fails (the exit status, 1).
int runConnector();

}  // namespace scanlume::connector
