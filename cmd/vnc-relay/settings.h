#pragma once

// What an installation or a test may change of the relay through its environment.

#include "internal/settings/settings.h"

namespace scanlume::vncrelay {

// Where the connector's edge status is read.
inline constexpr settings::Setting kEdgeStatusURL{"SCANLUME_VNC_RELAY_EDGE_STATUS_URL",
                                                  "http://127.0.0.1:8096/api/edge/status"};
// The status listener.
inline constexpr settings::Setting kStatusListen{"SCANLUME_VNC_RELAY_STATUS_LISTEN",
                                                 "127.0.0.1:8099"};
// "1" lets sessions dial loopback targets: for tests on one machine only, never in a store.
inline constexpr settings::Setting kAllowLoopbackTargets{
    "SCANLUME_VNC_RELAY_ALLOW_LOOPBACK_TARGETS", ""};

// Sessions at once, those still connecting included; a positive whole number.
inline constexpr settings::Setting kMaxSessions{"SCANLUME_VNC_RELAY_MAX_SESSIONS", "128"};

}  // namespace scanlume::vncrelay
