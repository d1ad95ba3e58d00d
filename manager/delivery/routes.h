#pragma once

// The desktop manager's routes of the pairing and of the source relay.

#include "internal/clock/clock.h"
#include "internal/httpserver/router.h"
#include "manager/delivery/pairing.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

// /api/delivery/status, /api/delivery/activate, /api/delivery/disconnect and /api/source; the
// objects must outlive the router's use.
void registerDeliveryRoutes(httpserver::Router& router, DeliveryPairing& pairing, CoreClient& core,
                            clock::Clock& clock);

}  // namespace scanlume::manager
