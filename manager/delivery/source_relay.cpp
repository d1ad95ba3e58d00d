/*
 * Relays /api/source between the page and the manager core. `relay` turns the request into a path
 * and an optional body, has RestartWait make the exchange, and maps the outcome to a reply. The
 * handler from sourceRelayRoute keeps one RestartWait for its requests and refers to the core
 * without owning it.
 */
#include "manager/delivery/source_relay.h"

#include "internal/httpserver/json_body.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

// 2 << 20 is 2,097,152 bytes, the limit given to readJSONBody for a POST.
constexpr std::size_t kMaxSourceBody = 2u << 20;

void relay(CoreClient& core, const RestartWait& restarts, httpserver::Request& request,
           httpserver::ResponseWriter& w) {
  json::Value body;
  std::string path = "/api/source";
  if (request.method == "POST") {
    auto given = httpserver::readJSONBody(request, {.max = kMaxSourceBody});
    if (!given || !given->isObject()) return writeFailure(w, 400, "invalid json");
    body = std::move(*given);
  } else if (request.method == "GET") {
    // The query is rebuilt, not copied: " 1 " is trimmed and sent as ?refresh=1, while "true" or
    // another parameter never reaches the core.
    if (text::trim(request.query("refresh")) == "1") path += "?refresh=1";
  } else {
    return writeFailure(w, 405, "method not allowed");
  }

  auto reply = restarts.coreExchange(core, request.method, path,
                                     request.method == "POST" ? &body : nullptr);
  if (!reply) return writeFailure(w, 502, reply.error().message);
  if (reply->ok()) {
    auto answer = json::parse(reply->body, {.ignoreTrailingData = true});
    if (!answer) return writeFailure(w, 502, answer.error().message);
    if (!answer->isObject()) return writeFailure(w, 502, "core answer is not a JSON object");
    return writeReply(w, 200, *answer);
  }
  const CoreHTTPError refused = reply->httpError();
  // Both conditions count: a 404 without a payload becomes a 502 here.
  if (reply->status >= 400 && reply->status < 500 && refused.payload) {
    return writeReply(w, reply->status, *refused.payload);
  }
  writeFailure(w, 502, refused.text());
}

}  // namespace

httpserver::Handler sourceRelayRoute(CoreClient& core, clock::Clock& clock) {
  return [&core, restarts = RestartWait(clock)](httpserver::Request& request,
                                                httpserver::ResponseWriter& w) {
    relay(core, restarts, request, w);
  };
}

}  // namespace scanlume::manager
