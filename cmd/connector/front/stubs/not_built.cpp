/*
 * Registers one shared handler for a list of paths; it ignores the request, so method and body
 * make no difference to the 501 reply.
 */
#include "cmd/connector/front/stubs/not_built.h"

#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"

namespace scanlume::connector {

void notBuilt(httpserver::Request&, httpserver::ResponseWriter& w) {
  httpserver::writeJSON(w, 501,
                        json::Value::object({{"ok", false}, {"detail", "not_implemented"}}));
}

void registerNotBuilt(httpserver::Router& router, std::initializer_list<const char*> paths) {
  for (const char* path : paths) router.handle(path, notBuilt);
}

}  // namespace scanlume::connector
