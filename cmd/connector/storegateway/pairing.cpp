// POST pair: the operator's one-time code traded for a client token. Wrong codes are counted
// per client address (8 within 300 s block that address for 600 s) and per pairing window
// (20 from anywhere close it), so that many addresses together cannot guess either.
#include <optional>
#include <string>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/replies.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/json_body.h"
#include "internal/httpserver/replies.h"
#include "internal/managerstore/managerstore.h"

namespace scanlume::storegateway {
namespace {

constexpr httpserver::JSONBodyRules kPairBody{.max = 64 * 1024,
                                              .longer = httpserver::JSONBodyRules::Longer::cut};

struct PairRequest {
  std::string code;
  std::string provider;
  std::string configuration;
  std::string client_id;
  std::string label;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("code", &PairRequest::code), field("provider", &PairRequest::provider),
        field("configuration", &PairRequest::configuration),
        field("client_id", &PairRequest::client_id), field("label", &PairRequest::label));
  }
};

// The pairing window the attempt is made against, told apart by when it was opened; none when
// it cannot be read (the exchange then fails on its own).
std::optional<std::string> pairingWindowKey(managerstore::ManagerStore& store) {
  auto state = store.PairingState();
  if (!state) return std::nullopt;
  return std::to_string(state->createdAt) + "/" + std::to_string(state->expiresAt);
}

void writeBlocked(httpserver::ResponseWriter& w, clock::Duration wait) {
  w.header().set("Retry-After", httpserver::retryAfterSeconds(wait));
  writeDetail(w, 429, "pairing_temporarily_blocked");
}

}  // namespace

void Gateway::pair(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  if (!httpserver::isPrivateLANRequest(request)) return writeDetail(w, 403, "private_lan_only");
  if (!store()) return writeDetail(w, 503, "manager_data_hub_unavailable");

  httpserver::FailureLimiter& limiter = *context_.pairingLimiter;
  const std::string client = httpserver::clientIP(request);
  if (auto wait = limiter.retryAfter(client, clock_.steadyNow()); wait.count() > 0) {
    return writeBlocked(w, wait);
  }
  const std::optional<std::string> window = pairingWindowKey(*store());
  if (auto wait =
          window ? windowLimiter_.retryAfter(*window, clock_.steadyNow()) : clock::Duration::zero();
      wait.count() > 0) {
    return writeBlocked(w, wait);
  }
  auto body = httpserver::readJSONBodyAs<PairRequest>(request, kPairBody);
  if (!body) return writeDetail(w, 400, "invalid_json");

  auto exchange = store()->ExchangePairing(body->code, body->provider, body->configuration,
                                           body->client_id, body->label);
  if (!exchange) {
    limiter.fail(client, clock_.steadyNow());
    if (window) windowLimiter_.fail(*window, clock_.steadyNow());
    return writeDetail(w, 403, exchange.error().message);
  }
  limiter.clear(client);
  if (window) windowLimiter_.clear(*window);
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"client", json::encode(exchange->client)},
                                             {"ok", true},
                                             {"protocol", kProtocol},
                                             {"token", exchange->token}}));
}

}  // namespace scanlume::storegateway
