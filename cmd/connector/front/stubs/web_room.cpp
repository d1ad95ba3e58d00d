// Stand-in for the device web page room (cmd/connector/web) until it is built.
#include "cmd/connector/front/rooms.h"
#include "cmd/connector/front/stubs/not_built.h"
#include "internal/httpserver/replies.h"

namespace scanlume::connector {

void registerWebRoutes(httpserver::Router& router) {
  registerNotBuilt(router, {"/sl", "/api/admin/login"});
  // Without the page every other path is unknown.
  router.handle(
      "/", [](httpserver::Request&, httpserver::ResponseWriter& w) { httpserver::notFound(w); });
}

}  // namespace scanlume::connector
