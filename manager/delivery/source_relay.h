#pragma once

// /api/source of the desktop manager: the page's reads and writes of the common source
// settings, passed to the manager core, whose answer comes back as it is; a refused request
// (4xx with a JSON object) keeps its status, any other failure is 502. A call made while the
// core restarts waits for it (RestartWait on `clock`).

#include "internal/httpserver/http.h"
#include "internal/clock/clock.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

httpserver::Handler sourceRelayRoute(CoreClient& core, clock::Clock& clock);

}  // namespace scanlume::manager
