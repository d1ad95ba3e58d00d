/*
 * Reads the service's integration object into six text values, digests them and pushes them to the
 * manager core when the digest or the clock calls for it. An empty digest means the parameters are
 * incomplete; a stored one stands for the last push that went through. Failures end up in the
 * caller's binding and not in a return value, so the caller has to save the binding afterwards.
 */
#include "manager/delivery/integration.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "manager/shell/core/restart_wait.h"

namespace scanlume::manager {

namespace {

constexpr std::chrono::seconds kRepushAfter(3600);

std::string parameter(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->isNull()) return {};
  return std::string(text::trim(json::defaultText(value)));
}

std::string withoutTrailingSlashes(std::string value) {
  while (value.ends_with('/')) value.pop_back();
  return value;
}

// The literal text "<nil>" counts as missing, just as an empty value does.
bool given(std::string_view value) {
  return !value.empty() && value != "<nil>";
}

}  // namespace

deliverybinding::IntegrationParameters integrationParameters(const json::Value& object) {
  return {.server_url = withoutTrailingSlashes(parameter(object, "server_url")),
          .store_code = parameter(object, "store_code"),
          .integration_token = parameter(object, "integration_token"),
          .one_c_service_url = withoutTrailingSlashes(parameter(object, "one_c_service_url")),
          .one_c_http_username = parameter(object, "one_c_http_username"),
          .one_c_http_password = parameter(object, "one_c_http_password")};
}

std::string integrationBootstrapHash(const json::Value& parameters) {
  if (!parameters.isObject() || parameters.asObject().empty()) return {};
  const auto p = integrationParameters(parameters);
  if (!given(p.server_url) || !given(p.store_code) || !given(p.integration_token)) return {};
  // The 1C address, user and password may be empty but are digested too, so a changed password
  // alone leads to a new push. Altering the order or the separator would make stored digests
  // differ and cause one extra push.
  return crypto::sha256Hex(fmt::format("{}\n{}\n{}\n{}\n{}\n{}", p.server_url, p.store_code,
                                       p.integration_token, p.one_c_service_url,
                                       p.one_c_http_username, p.one_c_http_password));
}

void bootstrapOneCIntegration(const IntegrationPush& push, DeliveryBinding& binding,
                              const json::Value& parameters, bool force) {
  const std::string hash = integrationBootstrapHash(parameters);
  if (hash.empty()) {
    binding.integration_bootstrap_error = std::string(kNoIntegrationParameters);
    return;
  }
  const std::int64_t now = clock::unixSeconds(push.clock);
  // With unchanged parameters a push 3599 s old returns here, and one 3600 s old goes out again.
  if (!force && hash == binding.integration_bootstrap_hash &&
      binding.integration_bootstrap_at > 0 &&
      clock::isRecent(binding.integration_bootstrap_at, now, kRepushAfter)) {
    return;
  }
  deliverybinding::IntegrationParameters p = integrationParameters(parameters);
  // These two are filled in after the digest is taken, so a new manager version does not cause a
  // push by itself.
  p.manager_installation_id = binding.installation_id;
  p.manager_version = std::string(kVersion);
  const json::Value body = json::encode(p);
  if (auto pushed = RestartWait(push.clock).core(push.core, "POST",
                                                "/api/delivery/integration-bootstrap", &body);
      !pushed) {
    // The digest and time of the last good push stay untouched, so after a change of parameters
    // the next heartbeat still sees a difference and retries.
    binding.integration_bootstrap_error = pushed.error().message;
    push.events.write("Corvel Delivery 1C integration bootstrap deferred: " +
                      pushed.error().message);
    return;
  }
  binding.integration_bootstrap_hash = hash;
  // The clock is read again because the core call may have waited out a restart; the hour counts
  // from the push's completion.
  binding.integration_bootstrap_at = clock::unixSeconds(push.clock);
  binding.integration_bootstrap_error.clear();
  push.events.write("Corvel Delivery 1C integration bootstrap applied: store=" + p.store_code);
}

}  // namespace scanlume::manager
