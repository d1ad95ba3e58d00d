/*
 * Shapes the core's JSON replies and reads its request bodies. Errors pass through mapObject and
 * writeJSON, so they share key order and headers with the successful replies built the same way.
 */
#include "cmd/manager-core/shared/replies.h"

#include <algorithm>

#include "internal/httpserver/json_body.h"

namespace scanlume::managercore {

json::Value mapObject(json::Object members) {
  // Members with equal keys keep the order they were given in, since the sort is stable.
  std::stable_sort(members.members().begin(), members.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value(std::move(members));
}

void writeError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(
      w, status,
      mapObject(
          {{"ok", false}, {"error", std::string(message)}, {"detail", std::string(message)}}));
}

void methodNotAllowed(httpserver::ResponseWriter& w) {
  writeError(w, 405, "method_not_allowed");
}

Result<json::Value> decodeJSONBody(httpserver::Request& request) {
  return httpserver::readJSONBody(
      request, {.max = kBodyLimit, .longer = httpserver::JSONBodyRules::Longer::cut});
}

void replyThenRestartConnector(const std::function<void()>& restartConnector,
                               httpserver::ResponseWriter& w, int status,
                               const json::Value& value) {
  // With its length declared, the flushed reply is complete on the wire.
  w.header().set("Content-Length", std::to_string(json::write(value).size() + 1));
  // writeJSON ends the body with a line feed, hence the extra byte declared above: a value of 11
  // bytes is announced as 12.
  writeJSON(w, status, value);
  w.flush();
  restartConnector();
}

}  // namespace scanlume::managercore
