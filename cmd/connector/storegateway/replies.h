#pragma once

// What every store-gateway route shares: the refusal form and the reading of JSON bodies.

#include <cstddef>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/json/json.h"

namespace scanlume::storegateway {

// {"detail": <code>, "ok": false} with the status.
void writeDetail(httpserver::ResponseWriter& w, int status, std::string_view detail);

// The first JSON value of at most max bytes of the body (what follows it is ignored); a body
// cut off at max bytes does not parse.
Result<json::Value> readJSONValue(httpserver::Request& request, std::size_t max);

// The same value read into a T.
template <class T>
Result<T> readJSONBody(httpserver::Request& request, std::size_t max) {
  auto value = readJSONValue(request, max);
  if (!value) return std::unexpected(value.error());
  return json::decode<T>(*value);
}

}  // namespace scanlume::storegateway
