/*
 * Carries the common source between the local configuration and the two services that can own it.
 * A SourceExchange fixes the owner when it is built, then sends pushes and pulls to that owner and
 * mirrors to the other service; all of these go through one dispatching call to a function per
 * service. Those functions work out the address and credentials and leave the HTTP work to
 * callJSON. Errors come back as results, except in mirroring, where they are logged. A conflict
 * also leaves the owner's revision in the exchange for the caller to read.
 */
#include "cmd/manager-core/source/source_exchange.h"

#include "cmd/manager-core/shared/central_manager.h"
#include "cmd/manager-core/shared/replies.h"
#include "internal/deliverybinding/views.h"
#include "internal/log/log.h"
#include "internal/text/text.h"
#include "internal/url/base.h"

namespace scanlume::managercore {

namespace {

// An error from the call passes through unchanged; only a successful reply is decoded, and
// decoding may fail in its turn.
Result<CentralSourceResponse> decoded(Result<json::Value> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decodeSourceResponse(*reply);
}

}  // namespace

// The binding's own server address wins, and the configured one is used only if the first is empty
// once its trailing slashes are gone. A binding address of "/" therefore falls back to the
// configuration.
Result<DeliverySourceBinding> deliverySourceBinding(const SourceContext& context,
                                                    const runtimecfg::RuntimeConfig& config) {
  const deliverybinding::ActiveBinding found =
      deliverybinding::activeDeliveryExtensions(context.dataDir);
  if (!found.active) return fail("delivery_not_bound");
  DeliverySourceBinding binding;
  binding.serverURL = url::withoutTrailingSlashes(found.binding.server_url);
  if (binding.serverURL.empty())
    binding.serverURL = url::withoutTrailingSlashes(config.corvel_delivery_url);
  if (binding.serverURL.empty()) return fail("delivery_server_url_missing");
  // A blank id in the binding is replaced by the configuration's. The chosen id keeps any
  // surrounding spaces here; callDeliverySource trims it before sending.
  binding.installationID = text::trim(found.binding.installation_id).empty()
                               ? config.installation_id
                               : found.binding.installation_id;
  binding.installationToken = std::string(text::trim(found.binding.installation_token));
  return binding;
}

// No bearer token is set, because authorisation for this service travels in the URL that
// centralManagerURL builds. If that URL cannot be built, nothing is sent.
Result<json::Value> callCentralSource(const SourceContext& context,
                                      runtimecfg::RuntimeConfig& config, std::string method,
                                      std::optional<json::Value> body, ServiceHTTPError* refusal) {
  auto url = centralManagerURL(*context.config, config, kCentralSourcePath);
  if (!url) return fail(url.error());
  return callJSON(*context.outbound,
                  {.method = std::move(method), .url = std::move(*url), .body = std::move(body)},
                  refusal);
}

// The service needs the installation id with every call: a GET carries it in the query, any other
// method in the JSON body. The token goes in the bearer field in both cases.
Result<json::Value> callDeliverySource(const SourceContext& context,
                                       const runtimecfg::RuntimeConfig& config, std::string method,
                                       std::optional<json::Value> body, ServiceHTTPError* refusal) {
  auto binding = deliverySourceBinding(context, config);
  if (!binding) return fail(binding.error());
  std::string url = binding->serverURL + std::string(kDeliverySourcePath);
  const std::string installationID(text::trim(binding->installationID));
  if (method == "GET") {
    auto withID = withQuery(url, {{"installation_id", {installationID}}});
    if (!withID) return fail(withID.error());
    url = std::move(*withID);
  } else {
    // A missing body, or one that is not an object, becomes an empty object, since the id can only
    // be set on an object.
    if (!body || !body->isObject()) body = json::Value(json::Object());
    body->asObject().set("installation_id", installationID);
    // Sorting comes after the id is set, so the key order does not depend on where the id was put.
    json::sortKeys(*body);
  }
  return callJSON(*context.outbound,
                  {.method = std::move(method),
                   .url = std::move(url),
                   .bearer = binding->installationToken,
                   .body = std::move(body)},
                  refusal);
}

// The owner is computed once, while the configuration is held by reference. Later changes to the
// configuration show up in the bodies sent but do not redirect the exchange to another service.
SourceExchange::SourceExchange(const SourceContext& context, runtimecfg::RuntimeConfig& config)
    : context_(context), config_(config), owner_(sourceOwner(config)) {}

Result<json::Value> SourceExchange::call(SourceService service, std::string method,
                                         std::optional<json::Value> body,
                                         ServiceHTTPError* refusal) {
  if (service == SourceService::central) {
    return callCentralSource(context_, config_, std::move(method), std::move(body), refusal);
  }
  return callDeliverySource(context_, config_, std::move(method), std::move(body), refusal);
}

// Reads the configuration at the time of the call, so a mirror sent after the caller has updated
// the revision or the source carries the new values.
json::Value SourceExchange::pushBody(bool force) const {
  return mapObject({{"source", sourcePayload(config_)},
                    {"updated_at_ms", config_.source_updated_at_ms},
                    {"force", force}});
}

Result<CentralSourceResponse> SourceExchange::push(bool force) {
  json::Value body = pushBody(force);
  // Only an unforced push to the delivery service states the revision it was based on: with a
  // local source_revision of 7 it sends expected_revision 7. The key is appended at the end, hence
  // the new sort.
  if (owner_ == SourceService::delivery && !force) {
    body.asObject().append("expected_revision", config_.source_revision);
    json::sortKeys(body);
  }
  ServiceHTTPError refusal;
  Result<json::Value> reply = call(owner_, "POST", std::move(body), &refusal);
  // Both the status and the code must match. Any other 409 is returned below as an ordinary error
  // and leaves ownerRevision_ alone.
  if (!reply && refusal.status == 409 && refusal.code == "source_revision_conflict") {
    const json::Value* current =
        refusal.fields ? refusal.fields->find("current_revision") : nullptr;
    // A refusal that names current_revision 9 makes ownerRevision() return 9; if the field is
    // absent or not a whole number, it returns 0.
    ownerRevision_ = wholeNumber(current).value_or(0);
    return fail(reply.error().message, ErrorKind::conflict);
  }
  return decoded(std::move(reply));
}

Result<CentralSourceResponse> SourceExchange::pull() {
  return decoded(call(owner_, "GET", std::nullopt));
}

// Mirroring is always forced, so no expected revision is sent and the copy is not held back by a
// comparison. A failure does not reach the caller, whose own work with the owner stands
// regardless.
void SourceExchange::mirror() {
  if (owner_ == SourceService::delivery) {
    if (auto sent = call(SourceService::central, "POST", pushBody(true)); !sent) {
      log::line("common source mirror to Scanlume deferred: {}", sent.error().message);
    }
    return;
  }
  // An unbound store is normal, so it is skipped silently here; without this check
  // callDeliverySource would fail and each mirror would write a log line.
  if (!deliverySourceBinding(context_, config_)) return;
  if (auto sent = call(SourceService::delivery, "POST", pushBody(true)); !sent) {
    log::line("common source mirror to Corvel Delivery deferred: {}", sent.error().message);
  }
}

}  // namespace scanlume::managercore
