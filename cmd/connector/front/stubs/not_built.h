#pragma once

// The answer of a route whose room is not built yet: 501 {"ok": false, "detail":
// "not_implemented"}.

#include <initializer_list>

#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"

namespace scanlume::connector {

void notBuilt(httpserver::Request& request, httpserver::ResponseWriter& w);

void registerNotBuilt(httpserver::Router& router, std::initializer_list<const char*> paths);

}  // namespace scanlume::connector
