// The device web page room (cmd/connector/web): the page, its files and the admin PIN login.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/web/routes.h"

namespace scanlume::connector {

void registerWebRoutes(Connector& connector) {
  web::WebContext context;
  context.config = &connector.configStore;
  context.pinLimiter = &connector.adminPinLimiter;
  context.clock = &connector.clock();
  web::registerWebRoutes(connector.router, std::move(context));
}

}  // namespace scanlume::connector
