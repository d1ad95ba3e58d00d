/*
 * Reads a request's body up to the route's limit, then parses it; a failed read returns its own
 * error and nothing is parsed.
 */
#include "internal/httpserver/json_body.h"

namespace scanlume::httpserver {

Result<json::Value> readJSONBody(Request& request, const JSONBodyRules& rules) {
  auto body = rules.longer == JSONBodyRules::Longer::cut ? request.readPrefix(rules.max)
                                                         : request.readAll(rules.max);
  if (!body) return std::unexpected(body.error());
  return json::parse(*body, {.ignoreTrailingData = rules.ignoreTrailingData});
}

}  // namespace scanlume::httpserver
