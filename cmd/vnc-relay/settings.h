#pragma once

// What an installation or a test may change of the relay through its environment.

#include "internal/settings/listeners.h"

namespace scanlume::vncrelay {

// Where the connector's edge status is read: where the connector listens, unless set.
inline constexpr settings::FollowingSetting kEdgeStatusURL{
    "SCANLUME_VNC_RELAY_EDGE_STATUS_URL", settings::kConnectorListen,
    [](std::string_view connector) { return settings::localURL(connector) + "/api/edge/status"; }};
// The status listener.
inline constexpr const settings::Setting& kStatusListen = settings::kRelayStatusListen;
// "1" lets sessions dial loopback targets: for tests on one machine only, never in a store.
inline constexpr settings::Setting kAllowLoopbackTargets{
    "SCANLUME_VNC_RELAY_ALLOW_LOOPBACK_TARGETS", ""};

// Sessions at once, those still connecting included; a positive whole number.
inline constexpr settings::Setting kMaxSessions{"SCANLUME_VNC_RELAY_MAX_SESSIONS", "128"};

}  // namespace scanlume::vncrelay
