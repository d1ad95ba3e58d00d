#pragma once

#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"

namespace scanlume::connector {

// Registers every route of the connector.
void registerRoutes(httpserver::Router& router);

// The server's handler: withVersionHeader around withRequestLimits around the router, which
// must outlive it.
httpserver::Handler connectorHandler(const httpserver::Router& router);

}  // namespace scanlume::connector
