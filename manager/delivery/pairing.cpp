/*
 * Serves the page's status, activate and disconnect requests and keeps the binding file in step
 * with what the delivery service says. Status loads the binding, lets deliveryHeartbeat refresh it
 * in memory, then saves or removes the file by the outcome. Activation builds a fresh binding from
 * the service's reply, saves it, and then has prepareCore set up the manager core. Disconnect
 * tells the service first and removes the file after. The handlers hold mu_ while they work on the
 * binding, network calls included.
 */
#include "internal/sync/mutex.h"
#include "manager/delivery/pairing.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "manager/delivery/core_setup.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

// 32 KiB; a longer body is answered with 400 like one that cannot be parsed.
constexpr std::size_t kMaxActivateBody = 32u << 10;
constexpr std::string_view kMethodNotAllowed = "method_not_allowed";

// The size is in bytes and the range is ASCII, so eight full-width digits (24 bytes in UTF-8) are
// refused as well.
bool isActivationCode(std::string_view code) {
  return code.size() == 8 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// The body of every call made with the pairing's token.
json::Value pairedCallBody(const InstallationIdentity& identity, std::string_view token) {
  // The token is sent under both names here, besides the two headers that postDelivery sets.
  return json::Value::object({{"installation_id", identity.installationId},
                              {"machine_id", identity.machineId},
                              {"hostname", identity.hostname},
                              {"version", std::string(kVersion)},
                              {"manager_version", std::string(kVersion)},
                              {"installation_token", std::string(token)},
                              {"token", std::string(token)}});
}

// Replaces the store's configuration keys with those the service reports.
void applyDeliveryConfiguration(DeliveryBinding& binding, const DeliveryReply& reply) {
  // A blank value from the service keeps the stored one. This holds for the three keys below;
  // integration_type and connection_mode are overwritten even by a blank, so a store that lost its
  // integration does not keep the old mode.
  auto replaceWhenGiven = [](std::string& stored, std::string_view given) {
    if (std::string_view trimmed = text::trim(given); !trimmed.empty()) {
      stored = std::string(trimmed);
    }
  };
  replaceWhenGiven(binding.configuration_type, reply.configuration_type);
  replaceWhenGiven(binding.configuration_title, reply.configuration_title);
  replaceWhenGiven(binding.extensions_url, reply.extensions_url);
  binding.integration_type = std::string(text::trim(reply.integration_type));
  binding.connection_mode = std::string(text::trim(reply.connection_mode));
  if (reply.extension_modules) binding.extension_modules = *reply.extension_modules;
}

// The identity and time keys that every activation and heartbeat refreshes. The installation id
// is the caller's to set: the one the service issued at activation must stay.
void refreshLocalKeys(DeliveryBinding& binding, const InstallationIdentity& identity,
                      const DeliveryReply& reply, std::string baseURL, std::int64_t now) {
  binding.active = true;
  binding.server_url = std::move(baseURL);
  binding.hostname = identity.hostname;
  binding.manager_version = std::string(kVersion);
  // The service's own time is preferred; 0 means the reply had none, and then this computer's
  // clock fills in.
  binding.last_seen_at = reply.server_ts != 0 ? reply.server_ts : now;
  applyDeliveryConfiguration(binding, reply);
}

// The store's 1C configuration as the service names it, in the reply or in its source.
std::string replyConfiguration(const DeliveryReply& reply) {
  std::string configuration(text::trim(reply.configuration_type));
  if (configuration.empty() || configuration == "<nil>") {
    // The source object's "configuration" is consulted when the reply's own key is blank or reads
    // "<nil>". The same marker can come back from there, so it is checked once more before
    // returning.
    configuration = text::trim(json::defaultText(reply.source.find("configuration")));
  }
  return configuration == "<nil>" ? std::string() : configuration;
}

// The binding as the page sees it: every key of the file but the token.
json::Value bindingAnswer(const DeliveryBinding& binding) {
  // The token is taken out of an otherwise complete encoding, so a key added to DeliveryBinding
  // reaches the page by default; another secret key would have to be erased here too.
  json::Value answer = json::encode(binding);
  answer.asObject().erase("installation_token");
  return answer;
}

}  // namespace

DeliveryPairing::DeliveryPairing(PairingContext context)
    : context_(std::move(context)),
      http_(httpclient::ClientOptions{.sameHostRedirectsOnly = true,
                                      .credentialHeaders = {"X-Corvel-Manager-Token"}}) {
  // No save can run before the routes serve.
  context_.binding.removeLeftovers();
}

IntegrationPush DeliveryPairing::integrationPush() const {
  return {.core = context_.core, .events = context_.events, .clock = context_.clock};
}

Result<void> DeliveryPairing::deliveryHeartbeat(DeliveryBinding& binding) {
  // The kind is notFound and not kUnboundKind, so a caller cannot mistake a missing pairing for
  // the service's refusal.
  if (!binding.paired()) return fail("corvel_delivery_not_bound", ErrorKind::notFound);
  auto identity = installationIdentity(context_.core, restarts());
  if (!identity) return std::unexpected(identity.error());
  const std::string token(text::trim(binding.installation_token));
  const std::string baseURL = context_.binding.baseURL();
  // The id sent is this installation's own, from the core, which may differ from the one the
  // service issued and the binding stores.
  auto answer =
      postDelivery(http_, baseURL, kHeartbeatPath, token, pairedCallBody(*identity, token));
  if (!answer) return std::unexpected(answer.error());
  auto reply = readDeliveryReply(*answer);
  if (!reply) return std::unexpected(reply.error());

  // Nothing below returns an error, so the binding is either refreshed as a whole or left as it
  // was. A missing store key keeps the stored value: a store_code of "  " leaves "lenina-42" in
  // place.
  if (reply->store_id != 0) binding.store_id = reply->store_id;
  if (!text::trim(reply->store_name).empty()) binding.store_name = reply->store_name;
  if (!text::trim(reply->store_code).empty()) binding.store_code = reply->store_code;
  refreshLocalKeys(binding, *identity, *reply, baseURL, clock::unixSeconds(context_.clock));
  // The connector and the core present the binding's id to the service with the token, so it
  // stays the one the service knows this installation by; the own id only fills a gap.
  if (text::trim(binding.installation_id).empty()) {
    binding.installation_id = identity->installationId;
  }
  // The service has just confirmed the pairing, so an error left by an earlier heartbeat or by the
  // activation's source setup no longer applies.
  binding.error.clear();
  // A failed push is noted in the binding's integration keys and does not fail the heartbeat.
  bootstrapOneCIntegration(integrationPush(), binding, reply->delivery_integration, false);
  return {};
}

void DeliveryPairing::handleStatus(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (!requireMethod(request, w, "GET", kMethodNotAllowed)) return;
  // Held across the service call, so a second page request waits for this one to finish before it
  // loads the file.
  sync::Lock lock(mu_);
  DeliveryBinding binding = context_.binding.load();
  // Without a pairing no heartbeat is sent and nothing is written. An error that load() put into
  // the binding, such as that of a damaged file, still reaches the page.
  if (!binding.paired()) {
    binding.active = false;
    binding.server_url = context_.binding.baseURL();
    return writeReply(w, 200, bindingAnswer(binding));
  }
  // There are three outcomes: the service disowns the pairing and the file goes, the call fails
  // otherwise and the error is saved beside the active pairing, or the heartbeat succeeds and the
  // refreshed binding is saved.
  if (auto confirmed = deliveryHeartbeat(binding); !confirmed) {
    binding.error = confirmed.error().message;
    if (confirmed.error().is(kUnboundKind)) {
      (void)context_.binding.remove();
      // The copy in memory is cleared by hand because the answer is built from it; the error stays
      // so that the page can show why the pairing ended.
      binding.active = false;
      binding.store_id = 0;
      binding.store_name.clear();
      binding.store_code.clear();
      binding.installation_id.clear();
      binding.installation_token.clear();
    } else {
      // A failed call says nothing about the pairing itself: the connector and the core keep
      // delivering on the stored active flag, and the page shows the error.
      (void)context_.binding.save(binding);
    }
  } else if (auto saved = context_.binding.save(binding); !saved) {
    // The service confirmed the pairing; only this computer failed to keep the news. Whatever
    // the failure's kind (a refused write too), the file stays as it was.
    binding.error = saved.error().message;
  }
  // The answer is 200 in all these outcomes; the page tells them apart by "active" and "error".
  writeReply(w, 200, bindingAnswer(binding));
}

void DeliveryPairing::handleActivate(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kMethodNotAllowed)) return;
  auto given = readTextField(request, kMaxActivateBody, "code");
  if (!given) return writeFailure(w, 400, "invalid_json");
  const std::string_view code = text::trim(*given);
  // The code is checked before the lock is taken, so a mistyped one neither waits for a running
  // heartbeat nor reaches the service.
  if (!isActivationCode(code)) return writeFailure(w, 422, "activation_code_invalid");

  sync::Lock lock(mu_);
  auto identity = installationIdentity(context_.core, restarts());
  if (!identity) return writeFailure(w, 502, identity.error().message);
  const std::string baseURL = context_.binding.baseURL();
  const json::Value body = json::Value::object({{"code", std::string(code)},
                                                {"installation_id", identity->installationId},
                                                {"machine_id", identity->machineId},
                                                {"hostname", identity->hostname},
                                                {"version", std::string(kVersion)},
                                                {"manager_version", std::string(kVersion)}});
  auto answer = postDelivery(http_, baseURL, kActivatePath, "", body);
  if (!answer) return writeFailure(w, 502, answer.error().message);
  auto reply = readDeliveryReply(*answer);
  if (!reply) return writeFailure(w, 502, reply.error().message);
  std::string token(text::trim(reply->installation_token));
  // installation_token wins over token; a blank one counts as absent. With neither, nothing has
  // been written yet and an existing binding stays as it was.
  if (token.empty()) token = text::trim(reply->token);
  if (token.empty()) return writeFailure(w, 502, "Corvel SaaS не вернул installation_token");

  // Built from scratch and not loaded, so no key of an earlier store or of a damaged file survives
  // a new activation.
  DeliveryBinding binding;
  binding.store_id = reply->store_id;
  binding.store_name = reply->store_name;
  binding.store_code = reply->store_code;
  binding.installation_token = std::move(token);
  refreshLocalKeys(binding, *identity, *reply, baseURL, clock::unixSeconds(context_.clock));
  // The id the service issued is kept, since the token is presented together with it later; the
  // own id serves when the reply has none.
  binding.installation_id = text::trim(reply->installation_id).empty() ? identity->installationId
                                                                       : reply->installation_id;
  // The token goes to disk before the core is prepared. Those calls may wait out a restart of the
  // core, and an interruption there must not lose the pairing.
  if (auto saved = context_.binding.save(binding); !saved) {
    return writeFailure(w, 500, saved.error().message);
  }

  // This may add an error and the integration keys, hence the second save. Its failure is not
  // reported because the pairing itself is already stored.
  prepareCore(binding, *reply);
  (void)context_.binding.save(binding);
  context_.events.write(
      fmt::format("Corvel Delivery activated: store_id={} store={} installation={}",
                  binding.store_id, text::quote(binding.store_name), binding.installation_id));
  std::string message(text::trim(reply->message));
  if (message.empty()) message = "Corvel Delivery подключён";
  writeReply(w, 200,
             json::Value::object({{"ok", true},
                                  {"message", std::move(message)},
                                  {"active", true},
                                  {"store_id", binding.store_id},
                                  {"store_name", binding.store_name},
                                  {"store_code", binding.store_code},
                                  {"hostname", binding.hostname},
                                  {"last_seen_at", binding.last_seen_at}}));
}

// The steps do not depend on each other's success: a failure is logged and the next step still
// runs.
void DeliveryPairing::prepareCore(DeliveryBinding& binding, const DeliveryReply& reply) {
  const std::string configuration = replyConfiguration(reply);
  if (auto seeded = seedSourceProvider(context_.core, restarts(), configuration,
                                       reply.configuration_title);
      !seeded) {
    context_.events.write("Corvel Delivery Data Hub source seed deferred: " +
                          seeded.error().message);
  }
  // Starts as a success, so a store with a connection mode other than the three below skips the
  // bootstrap and goes on to the mirror request.
  Result<json::Value> sourcePosted = json::Value();
  if (const std::string& mode = reply.connection_mode;
      mode == "pg" || mode == "ws" || mode == "http") {
    const json::Value settings = json::Value::object({{"owner", "delivery"},
                                                      {"configuration", configuration},
                                                      {"connection_mode", mode},
                                                      {"source", reply.source}});
    sourcePosted = restarts().core(context_.core, "POST", "/api/source/bootstrap", &settings);
  }
  if (!sourcePosted) {
    // Written to the file at once, ahead of the push below, and shown by the page until a
    // successful heartbeat clears it.
    binding.error = "Модуль подключён, но исходные реквизиты 1С не подтянулись: " +
                    sourcePosted.error().message;
    (void)context_.binding.save(binding);
    context_.events.write("Corvel Delivery source bootstrap warning: " +
                          sourcePosted.error().message);
  } else if (auto mirrored = restarts().core(context_.core, "GET", "/api/source"); !mirrored) {
    context_.events.write("Corvel Delivery common source mirror deferred: " +
                          mirrored.error().message);
  }
  // Forced, because a new pairing has to hand its parameters over whatever was pushed before.
  bootstrapOneCIntegration(integrationPush(), binding, reply.delivery_integration, true);
}

void DeliveryPairing::handleDisconnect(httpserver::Request& request,
                                       httpserver::ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kMethodNotAllowed)) return;
  sync::Lock lock(mu_);
  const DeliveryBinding binding = context_.binding.load();
  if (binding.paired()) {
    // Without the identity the service cannot be told; the pairing goes locally all the same.
    if (auto identity = installationIdentity(context_.core, restarts()); identity) {
      // The service is told while the token is still at hand; once the file is removed there is
      // nothing left to authenticate with.
      const std::string token(text::trim(binding.installation_token));
      auto told = postDelivery(http_, context_.binding.baseURL(), kDisconnectPath, token,
                               pairedCallBody(*identity, token));
      // An unbound answer means the service has already dropped the pairing, which is what was
      // asked for. Other failures keep the file, so the user can try the disconnect again.
      if (!told && !told.error().is(kUnboundKind)) {
        return writeFailure(w, 502, told.error().message);
      }
    }
  }
  // Runs without a pairing too, so a repeated disconnect succeeds and a damaged file is cleared
  // away.
  if (auto removed = context_.binding.remove(); !removed) {
    return writeFailure(w, 500, removed.error().message);
  }
  context_.events.write("Corvel Delivery disconnected from this computer");
  writeReply(w, 200, json::Value::object({{"ok", true}, {"active", false}}));
}

}  // namespace scanlume::manager
