#include "cmd/connector/web/admin_login.h"

#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::web {

namespace {

// The JSON object must be complete within this many bytes; the rest of the body is not read.
constexpr std::size_t kMaxLoginBody = 8192;

// The token the page keeps for its admin menu. No route accepts it as a credential.
constexpr std::string_view kAdminMenuToken = "shop-keeper";

struct AdminLoginRequest {
  std::string pin;
  static constexpr auto jsonFields() {
    return json::fields(json::field("pin", &AdminLoginRequest::pin));
  }
};

Result<AdminLoginRequest> decodeLogin(std::string_view body) {
  auto value = json::parse(body, {.ignoreTrailingData = true});
  if (!value) return std::unexpected(value.error());
  return json::decode<AdminLoginRequest>(*value);
}

void writeDetail(httpserver::ResponseWriter& w, int status, std::string_view code) {
  httpserver::writeJSON(w, status, json::Value::object({{"detail", std::string(code)}}));
}

}  // namespace

std::string AdminLogin::expectedPin() const {
  // A configuration that cannot be read leaves the default in force rather than failing the
  // login: the menu must stay reachable on a terminal whose connector lost its settings.
  auto config = context_.config->load();
  if (config && config->bundle.payload.settings) {
    const std::string pin =
        runtimecfg::printedValue(config->bundle.payload.settings->find("admin_pin"));
    if (!pin.empty() && pin != "<nil>") return pin;
  }
  return context_.defaultAdminPin.value();
}

void AdminLogin::handle(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  httpserver::FailureLimiter& limiter = *context_.pinLimiter;
  const std::string client = httpserver::clientIP(request);
  if (auto wait = limiter.retryAfter(client, context_.clock->steadyNow()); wait.count() > 0) {
    w.header().set("Retry-After", httpserver::retryAfterSeconds(wait));
    return writeDetail(w, 429, "too_many_pin_attempts");
  }
  auto body = request.readPrefix(kMaxLoginBody);
  auto login = body ? decodeLogin(*body) : std::unexpected(body.error());
  if (!login) return writeDetail(w, 400, "bad_json");

  if (crypto::constantTimeEqual(text::trim(login->pin), expectedPin())) {
    limiter.clear(client);
    return httpserver::writeJSON(
        w, 200, json::Value::object({{"ok", true}, {"token", std::string(kAdminMenuToken)}}));
  }
  if (auto block = limiter.fail(client, context_.clock->steadyNow()); block.count() > 0) {
    w.header().set("Retry-After", httpserver::retryAfterSeconds(block));
  }
  writeDetail(w, 403, "bad_pin");
}

}  // namespace scanlume::web
