// The device web page room (cmd/connector/web): the page, its files and the admin PIN login.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/process/process.h"
#include "cmd/connector/web/routes.h"
#include "internal/runtimecfg/data_dir.h"

namespace scanlume::connector {

void registerWebRoutes(httpserver::Router& router) {
  web::registerWebRoutes(router,
                         {.dataDir = runtimecfg::DataDir(), .pinLimiter = &adminPinLimiter()});
}

}  // namespace scanlume::connector
