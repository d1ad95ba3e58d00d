/*
 * Builds the connector's HTTP front: the rooms fill one router, the loopback guards are laid over
 * it last, and the request limits and version header wrap its handler.
 */
#include "cmd/connector/front/routes.h"

#include "cmd/connector/front/front.h"
#include "cmd/connector/front/guards.h"
#include "cmd/connector/front/rooms.h"

namespace scanlume::connector {

void registerRoutes(httpserver::Router& router) {
  registerRuntimeRoutes(router);
  registerTerminalRoutes(router);
  registerProductRoutes(router);
  registerStoreGatewayRoutes(router);
  registerWebRoutes(router);
  guardLoopbackRoutes(router);
}

httpserver::Handler connectorHandler(const httpserver::Router& router) {
  return withVersionHeader(withRequestLimits(router.handler()));
}

}  // namespace scanlume::connector
