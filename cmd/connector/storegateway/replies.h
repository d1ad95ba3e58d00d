#pragma once

// What every store-gateway route shares: the refusal form.

#include <cstddef>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/json/json.h"

namespace scanlume::storegateway {

// {"detail": <code>, "ok": false} with the status.
void writeDetail(httpserver::ResponseWriter& w, int status, std::string_view detail);

}  // namespace scanlume::storegateway
