#pragma once

// The reply writers and the body decoder every route of the manager core uses.

#include <functional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"

namespace scanlume::managercore {

// Largest JSON request body read; a value that does not end within it fails to decode.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// A reply object built as a map: its members in ascending order of their keys (one level; a
// nested map is made with this too, a record keeps its own order).
json::Value mapObject(json::Object members);

// The value as JSON with Content-Type "application/json; charset=utf-8" and Cache-Control
// "no-store", and a line feed.
using httpserver::writeJSON;

// {"detail": message, "error": message, "ok": false}.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view message);

// 405 "method_not_allowed".
void methodNotAllowed(httpserver::ResponseWriter& w);

// The first JSON value of the body, read through kBodyLimit; what follows it is not read.
Result<json::Value> decodeJSONBody(httpserver::Request& request);

// The body read as the record T: keys it does not name are ignored, absent ones stay empty.
template <class T>
Result<T> decodeJSONBodyAs(httpserver::Request& request) {
  auto body = decodeJSONBody(request);
  if (!body) return std::unexpected(body.error());
  return json::decode<T>(*body);
}

// Writes the whole reply and sends it before the connector's process is ended (once): under
// the supervisor that ends the core as well, and the caller must have its answer by then.
void replyThenRestartConnector(const std::function<void()>& restartConnector,
                               httpserver::ResponseWriter& w, int status, const json::Value& value);

}  // namespace scanlume::managercore
