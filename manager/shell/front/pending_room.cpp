#include <array>
#include <string_view>

#include "manager/shell/front/rooms.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

// The desktop manager's own routes whose work comes with later parts of the program.
constexpr std::array<std::string_view, 1> kPendingRoutes = {
    "/api/install-v2",
};

void notImplemented(httpserver::Request&, httpserver::ResponseWriter& w) {
  writeFailure(w, 501, "not_implemented");
}

}  // namespace

void registerPendingRoutes(Manager& manager) {
  for (std::string_view path : kPendingRoutes) {
    manager.router.handle(std::string(path), notImplemented);
  }
}

}  // namespace scanlume::manager
