#pragma once

// The fleet routes of the desktop manager's server. Their replies, and the fleet cache, carry no
// credential (isCredentialKey) at any depth: the page has no use for the device tokens and codes
// that the connector and the central service put into their records.

#include <string_view>

#include "internal/httpserver/http.h"
#include "manager/tooling/fleet/fleet.h"

namespace scanlume::manager {

// /api/fleet/status, any method: the central fleet merged with the connector's terminals and
// cached; when the central service is down, the autonomous view from the connector and the
// cache; when it no longer knows this installation, an empty list and the cache deleted.
httpserver::Handler fleetStatusRoute(const FleetContext& fleet);

// /api/fleet/client-update/start and /stop, POST only: the central service's reply passed on;
// when it fails, 502 with the merged terminals.
httpserver::Handler fleetClientUpdateRoute(const FleetContext& fleet, std::string_view centralPath);

}  // namespace scanlume::manager
