#include "cmd/connector/storegateway/replies.h"

#include <string>

#include "internal/httpserver/replies.h"

namespace scanlume::storegateway {

void writeDetail(httpserver::ResponseWriter& w, int status, std::string_view detail) {
  httpserver::writeJSON(w, status, json::Value::object({{"detail", detail}, {"ok", false}}));
}

Result<json::Value> readJSONValue(httpserver::Request& request, std::size_t max) {
  auto body = request.readPrefix(max);
  if (!body) return std::unexpected(body.error());
  return json::parse(*body, {.ignoreTrailingData = true});
}

}  // namespace scanlume::storegateway
