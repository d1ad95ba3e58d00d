/*
 * Relays loyalty calls from a gateway client to the 1C service and hands its reply back.
 * loyaltyPath first cuts the request target down to an allowed sub-path; serve then loads the
 * binding, reads the body, builds the outgoing request and sends it. POSTs to the journaled paths
 * are also recorded in the hub's store, once before sending and once with the outcome, both under
 * one key. Without a hub the call is relayed all the same, but not recorded.
 */
#include "cmd/connector/storegateway/loyalty_proxy.h"

#include <algorithm>
#include <array>

#include "cmd/connector/storegateway/delivery.h"
#include "cmd/connector/storegateway/replies.h"
#include "cmd/connector/storegateway/retail_relay.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::storegateway {
namespace {

constexpr std::size_t kMaxLoyaltyBody = 2u << 20;
constexpr std::size_t kLoyaltyReplyLimit = 4u << 20;
// The call's own limit is 30 s; the 25 s the request may wait for it is the tighter one.
constexpr auto kLoyaltySendTimeout = std::chrono::seconds(25);

constexpr std::array<std::string_view, 11> kLoyaltyPaths = {
    "identify",        "quote",          "prepare", "commit",        "cancel",
    "refund/quote",    "refund/prepare", "refund",  "refund/cancel", "offline/receipts",
    "offline/snapshot"};
// Each of these must be in kLoyaltyPaths as well, or loyaltyPath refuses it before the journal is
// considered.
constexpr std::array<std::string_view, 6> kJournaledPaths = {
    "prepare", "commit", "cancel", "refund/prepare", "refund", "refund/cancel"};

// Refuses characters that could be read as another path further on. The lambda takes unsigned char
// so that bytes above 0x7f do not turn negative and count as control characters.
bool hasSafeSegments(std::string_view subPath) {
  if (std::ranges::any_of(subPath, [](unsigned char c) {
        return c == '\\' || c == '%' || c < 0x20 || c == 0x7f;
      })) {
    return false;
  }
  std::size_t start = 0;
  // The <= lets the loop see the empty segment after a final slash: in "refund/" (size 7) the
  // second round starts at 7, finds nothing and refuses. For "refund" start becomes 7, past size
  // 6, and the loop ends.
  while (start <= subPath.size()) {
    std::size_t end = subPath.find('/', start);
    if (end == std::string_view::npos) end = subPath.size();
    const std::string_view segment = subPath.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The prefix alone is not enough: "receipts/42" passes, "receipts/" does not.
bool isLookup(std::string_view subPath) {
  for (std::string_view prefix : {"receipts/", "operations/"}) {
    if (subPath.starts_with(prefix) && subPath.size() > prefix.size()) return true;
  }
  return false;
}

// When no reply came to a mutating call, the 1C side may or may not have carried it out, so the
// client is told "unknown" and must not take it for a refusal.
void writeUnavailable(httpserver::ResponseWriter& w, bool mutating) {
  httpserver::writeJSON(w, 503,
                        json::Value::object({{"detail", "server_unavailable"},
                                             {"ok", false},
                                             {"outcome", mutating ? "unknown" : "not_sent"}}));
}

}  // namespace

// After the route, "/refund/quote/?x=1" becomes "refund/quote". Fixed paths must match in full, so
// "refund/other" gives nullopt.
std::optional<std::string> loyaltyPath(std::string_view target) {
  // The target as sent, so that an escaped "/" or "." cannot hide in a decoded path.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kLoyaltyRoute)) return std::nullopt;
  path.remove_prefix(kLoyaltyRoute.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || !hasSafeSegments(path)) return std::nullopt;
  if (std::ranges::find(kLoyaltyPaths, path) == kLoyaltyPaths.end() && !isLookup(path)) {
    return std::nullopt;
  }
  return std::string(path);
}

bool isJournaledLoyaltyPath(std::string_view subPath) {
  return std::ranges::find(kJournaledPaths, subPath) != kJournaledPaths.end();
}

void LoyaltyProxy::serve(httpserver::Request& request, httpserver::ResponseWriter& w,
                         std::string_view clientId) const {
  const std::optional<std::string> subPath = loyaltyPath(request.target);
  if (!subPath) return writeDetail(w, 404, "loyalty_gateway_path_not_allowed");
  if (request.method != "GET" && request.method != "POST") {
    return writeDetail(w, 405, "method_not_allowed");
  }
  const ServiceBinding binding = deliverybinding::loadServiceBinding(context_.dataDir);
  if (!binding.complete()) return writeDetail(w, 503, kNotBound);

  // A GET on a journaled path is relayed but does not count as mutating.
  const bool mutating = request.method == "POST" && isJournaledLoyaltyPath(*subPath);
  auto body = request.readAll(kMaxLoyaltyBody);
  if (!body && body.error().is(ErrorKind::tooLarge)) {
    return writeDetail(w, 413, "request_too_large");
  }
  if (!body) {
    // A mutating call is never sent cut short; whether the 1C side thinks it was is unknown.
    if (!mutating) return writeDetail(w, 400, "request_read_failed");
    return httpserver::writeJSON(
        w, 503,
        json::Value::object(
            {{"detail", "request_read_failed"}, {"ok", false}, {"outcome", "unknown"}}));
  }

  httpclient::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = deliveryURL(binding, kLoyaltyServicePath) + url::pathEscape(*subPath);
  // The query took no part in the path check and is passed on as it was sent.
  if (!request.rawQuery.empty()) outgoing.url += "?" + request.rawQuery;
  outgoing.body = std::move(*body);
  setInstallationHeaders(outgoing.headers, binding);
  const std::string contentType = request.headers.get("Content-Type");
  // The view points into contentType, which is why the header is kept in a variable. A GET without
  // a type is sent without one.
  if (std::string_view type = text::trim(contentType); !type.empty()) {
    outgoing.headers.set("Content-Type", std::string(type));
  } else if (request.method == "POST") {
    outgoing.headers.set("Content-Type", "application/json");
  }
  const std::string idempotency = request.headers.get("Idempotency-Key");
  if (std::string_view key = text::trim(idempotency); !key.empty()) {
    outgoing.headers.set("Idempotency-Key", std::string(key));
  }
  outgoing.headers.set("X-Corvel-Manager-Gateway-Client", std::string(clientId));

  // Null for calls that are not mutating and when no hub is open; each journal step below is
  // skipped then.
  managerstore::ManagerStore* store = mutating && context_.hub ? context_.hub->store() : nullptr;
  const std::string key = store ? operationKey(*subPath, outgoing.body) : "";
  // Recorded before sending, so that a stop in mid-call leaves a trace of it. The result is
  // dropped: a journal that cannot be written does not hold up the call.
  if (store) (void)store->RecordRecovery(key, *subPath, "sending", outgoing.body, "", "");

  if (auto valid = httpclient::checkRequestURL(outgoing.url); !valid) {
    return writeDetail(w, 500, valid.error().message);
  }
  const DeliveryReply reply = sendToDelivery(outgoing, kLoyaltySendTimeout, kLoyaltyReplyLimit);
  // Status 0 means that no HTTP reply was had, which the journal keeps as "unknown" with the
  // cause.
  if (reply.status == 0) {
    const std::string cause = reply.error ? reply.error->message : "no reply";
    if (store) (void)store->RecordRecovery(key, *subPath, "unknown", outgoing.body, "", cause);
    return writeUnavailable(w, mutating);
  }
  if (store) {
    // Any reply outside 2xx is recorded as "rejected": 204 is completed, 409 and 500 are not.
    const bool done = reply.status >= 200 && reply.status <= 299;
    (void)store->RecordRecovery(key, *subPath, done ? "completed" : "rejected", outgoing.body,
                                reply.body, "");
  }
  const std::string replyType = reply.headers.get("Content-Type");
  const std::string_view type = text::trim(replyType);
  w.header().set("Content-Type",
                 type.empty() ? "application/json; charset=utf-8" : std::string(type));
  w.header().set("Cache-Control", "no-store");
  // Error statuses of the service pass through unchanged with their body. Of its headers only the
  // content type is kept.
  w.writeHeader(reply.status);
  w.write(reply.body);
}

}  // namespace scanlume::storegateway
