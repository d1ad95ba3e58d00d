/*
 * Builds the refusal body and sends it through writeJSON; returning void, it can end a handler in
 * one return statement.
 */
#include "cmd/connector/storegateway/replies.h"

#include <string>

#include "internal/httpserver/replies.h"

namespace scanlume::storegateway {

void writeDetail(httpserver::ResponseWriter& w, int status, std::string_view detail) {
  httpserver::writeJSON(w, status, json::Value::object({{"detail", detail}, {"ok", false}}));
}

}  // namespace scanlume::storegateway
