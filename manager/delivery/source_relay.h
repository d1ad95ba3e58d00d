#pragma once

// /api/source of the desktop manager: the page's reads and writes of the common source
// settings, passed to the manager core, whose answer comes back as it is; a refused request
// (4xx with a JSON object) keeps its status, any other failure is 502.

#include "internal/httpserver/http.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

httpserver::Handler sourceRelayRoute(CoreClient& core);

}  // namespace scanlume::manager
