/*
 * Gives each listed path a handler that ignores the request, so method and body make no difference
 * to the 501 it writes.
 */
#include "cmd/manager-core/stubs/not_built.h"

#include "cmd/manager-core/replies.h"

namespace scanlume::managercore {

void registerNotBuilt(httpserver::Router& router, std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    router.handle(std::string(path), [](httpserver::Request&, httpserver::ResponseWriter& w) {
      writeError(w, 501, "not_implemented");
    });
  }
}

}  // namespace scanlume::managercore
