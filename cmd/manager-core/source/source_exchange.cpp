#include "cmd/manager-core/source/source_exchange.h"

#include "cmd/manager-core/shared/central_manager.h"
#include "cmd/manager-core/shared/delivery_binding.h"
#include "cmd/manager-core/shared/replies.h"
#include "internal/log/log.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

std::string withoutTrailingSlashes(std::string_view address) {
  address = text::trim(address);
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::unexpected<CallError> callFailed(const Error& error) {
  return std::unexpected(CallError{error.message, std::nullopt});
}

std::expected<CentralSourceResponse, CallError> decoded(CallResult reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  Result<CentralSourceResponse> response = decodeSourceResponse(*reply);
  if (!response) return callFailed(response.error());
  return std::move(*response);
}

}  // namespace

Result<DeliverySourceBinding> deliverySourceBinding(const SourceContext& context,
                                                    const runtimecfg::RuntimeConfig& config) {
  const ActiveBinding found = activeDeliveryExtensions(context.dataDir);
  if (!found.active) return fail("delivery_not_bound");
  DeliverySourceBinding binding;
  binding.serverURL = withoutTrailingSlashes(found.binding.server_url);
  if (binding.serverURL.empty())
    binding.serverURL = withoutTrailingSlashes(config.corvel_delivery_url);
  if (binding.serverURL.empty()) return fail("delivery_server_url_missing");
  binding.installationID = text::trim(found.binding.installation_id).empty()
                               ? config.installation_id
                               : found.binding.installation_id;
  binding.installationToken = std::string(text::trim(found.binding.installation_token));
  return binding;
}

CallResult callCentralSource(const SourceContext& context, runtimecfg::RuntimeConfig& config,
                             std::string method, std::optional<json::Value> body) {
  auto url = centralManagerURL(*context.config, config, kCentralSourcePath);
  if (!url) return callFailed(url.error());
  return callJSON(*context.outbound,
                  {.method = std::move(method), .url = std::move(*url), .body = std::move(body)});
}

CallResult callDeliverySource(const SourceContext& context, const runtimecfg::RuntimeConfig& config,
                              std::string method, std::optional<json::Value> body) {
  auto binding = deliverySourceBinding(context, config);
  if (!binding) return callFailed(binding.error());
  std::string url = binding->serverURL + std::string(kDeliverySourcePath);
  const std::string installationID(text::trim(binding->installationID));
  if (method == "GET") {
    auto withID = withQuery(url, {{"installation_id", {installationID}}});
    if (!withID) return callFailed(withID.error());
    url = std::move(*withID);
  } else {
    if (!body || !body->isObject()) body = json::Value(json::Object());
    body->asObject().set("installation_id", installationID);
    json::sortKeys(*body);
  }
  return callJSON(*context.outbound, {.method = std::move(method),
                                      .url = std::move(url),
                                      .bearer = binding->installationToken,
                                      .body = std::move(body)});
}

SourceExchange::SourceExchange(const SourceContext& context, runtimecfg::RuntimeConfig& config)
    : context_(context), config_(config), owner_(sourceOwner(config)) {}

CallResult SourceExchange::call(SourceService service, std::string method,
                                std::optional<json::Value> body) {
  if (service == SourceService::central) {
    return callCentralSource(context_, config_, std::move(method), std::move(body));
  }
  return callDeliverySource(context_, config_, std::move(method), std::move(body));
}

json::Value SourceExchange::pushBody(bool force) const {
  return mapObject({{"source", sourcePayload(config_)},
                    {"updated_at_ms", config_.source_updated_at_ms},
                    {"force", force}});
}

std::expected<CentralSourceResponse, CallError> SourceExchange::push(bool force) {
  json::Value body = pushBody(force);
  if (owner_ == SourceService::delivery && !force) {
    body.asObject().append("expected_revision", config_.source_revision);
    json::sortKeys(body);
  }
  return decoded(call(owner_, "POST", std::move(body)));
}

std::expected<CentralSourceResponse, CallError> SourceExchange::pull() {
  return decoded(call(owner_, "GET", std::nullopt));
}

void SourceExchange::mirror() {
  if (owner_ == SourceService::delivery) {
    if (auto sent = call(SourceService::central, "POST", pushBody(true)); !sent) {
      log::line("common source mirror to Scanlume deferred: {}", sent.error().message);
    }
    return;
  }
  if (!deliverySourceBinding(context_, config_)) return;
  if (auto sent = call(SourceService::delivery, "POST", pushBody(true)); !sent) {
    log::line("common source mirror to Corvel Delivery deferred: {}", sent.error().message);
  }
}

}  // namespace scanlume::managercore
