#pragma once

// How a route group of the core registers its paths: each handler takes the group's context
// first, and every path is matched exactly (a handler tests the method itself).
//
//   registerContextRoutes(router, std::move(context), {{"/api/source", handleSource}});

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/httpserver/router.h"

namespace scanlume::managercore {

template <class Context>
using ContextRoute = void (*)(const Context&, httpserver::Request&, httpserver::ResponseWriter&);

// The handlers share one copy of the context, which lives as long as the router's routes.
template <class Context>
void registerContextRoutes(
    httpserver::Router& router, Context context,
    std::initializer_list<std::pair<std::string_view, ContextRoute<std::type_identity_t<Context>>>>
        routes) {
  auto shared = std::make_shared<const Context>(std::move(context));
  for (const auto& [path, route] : routes) {
    router.handle(std::string(path),
                  [shared, route](httpserver::Request& request, httpserver::ResponseWriter& w) {
                    route(*shared, request, w);
                  });
  }
}

}  // namespace scanlume::managercore
