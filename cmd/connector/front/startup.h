#pragma once

#include "internal/settings/listeners.h"

namespace scanlume::connector {

// Where the connector listens; tests move it to a free loopback port.
inline constexpr const settings::Setting& kListenAddress = settings::kConnectorListen;
// The UDP port of LAN discovery, the listener's unless set; tests give 0, a port the system
// picks, so that connectors running at once do not compete for it.
inline constexpr settings::FollowingSetting kDiscoveryPort{
    "SCANLUME_CONNECTOR_DISCOVERY_PORT", settings::kConnectorListen, settings::portOf};

// The connector's start-up; returns only when the listener fails (the exit status, 1).
int runConnector();

}  // namespace scanlume::connector
