#pragma once

// Paths whose route group is not built yet.

#include <initializer_list>
#include <string_view>

#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// Each path answers 501 "not_implemented" (after the guard, like every route).
void registerNotBuilt(httpserver::Router& router, std::initializer_list<std::string_view> paths);

}  // namespace scanlume::managercore
