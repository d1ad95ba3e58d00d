// The DataHub administration routes: the hub's status, the source bound to it, the source field
// mappings, the pairing window of the store gateway and the revocation of its clients.

#include <chrono>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/datahub/routes.h"
#include "cmd/manager-core/shared/replies.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using managerstore::ManagerStore;

constexpr std::string_view kGatewayProtocol = "corvel-manager-store-gateway-v1";
constexpr auto kPairingWindow = std::chrono::minutes(10);
constexpr std::string_view kDisconnectedMessage =
    "Источник данных отключён. Локальный каталог сохранён до нового подключения.";

// Body of POST /api/source/provider. The pairing columns have no field here, so a caller cannot
// set them through this route.
struct SourceSetting {
  std::string provider;
  std::string adapter;
  std::string configuration;
  std::string label;

  static constexpr auto jsonFields() {
    using R = SourceSetting;
    return json::fields(json::field("provider", &R::provider), json::field("adapter", &R::adapter),
                        json::field("configuration", &R::configuration),
                        json::field("label", &R::label));
  }
};

// The list is the whole new set, not an addition to the stored one.
struct SourceFieldsRequest {
  std::vector<managerstore::SourceFieldMapping> fields;

  static constexpr auto jsonFields() {
    return json::fields(json::field("fields", &SourceFieldsRequest::fields));
  }
};

// Only the provider is checked before the window opens; the configuration goes to the store as it
// was sent.
struct PairingRequest {
  std::string provider;
  std::string configuration;

  static constexpr auto jsonFields() {
    using R = PairingRequest;
    return json::fields(json::field("provider", &R::provider),
                        json::field("configuration", &R::configuration));
  }
};

struct Revocation {
  std::string clientId;

  static constexpr auto jsonFields() {
    return json::fields(json::field("client_id", &Revocation::clientId));
  }
};

// What the reply shows when a read after a change fails: an empty profile.
json::Value profileOrEmpty(ManagerStore& hub) {
  return json::encode(hub.SourceProfile().value_or(managerstore::SourceProfile{}));
}

// The method is tested before the hub, so a POST gets 405 even while the hub is closed. Unlike
// dataHubStatus, which reports an unavailable hub inside its JSON value, this answers with 503 or
// 500.
void handleStatus(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  if (request.method != "GET") return methodNotAllowed(w);
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  auto status = hub->Status();
  if (!status) return writeError(w, 500, status.error().message);
  writeJSON(w, 200, mapObject({{"ok", true}, {"data_hub", json::encode(*status)}}));
}

// Checks the request fully before touching the store, then reads the present profile, writes the
// merged one and reads it again for the reply, which therefore shows what the store made of the
// values.
void setSource(ManagerStore& hub, Request& request, ResponseWriter& w) {
  auto setting = decodeJSONBodyAs<SourceSetting>(request);
  if (!setting) return writeError(w, 400, setting.error().message);
  // Both checks trim for their own test only; the store below receives the strings as they were
  // sent.
  if (!validSourceName(setting->provider) || !validAdapter(setting->adapter)) {
    return writeError(w, 400, "source_provider_or_adapter_invalid");
  }
  // " Saby " with "NATIVE_API" ends here with 501. The test comes after the validity check, so an
  // adapter name that is not known at all gets 400 instead, whoever the provider is.
  if (text::toLower(text::trim(setting->provider)) == "saby" &&
      text::toLower(setting->adapter).find("native") != std::string::npos) {
    return writeError(w, 501, "saby_native_provider_not_implemented");
  }
  // SetSourceProfile takes the whole profile, so the values to be kept must be read first. If that
  // read fails nothing is written, as empty values would otherwise replace the pairing data.
  auto current = hub.SourceProfile();
  if (!current) return writeError(w, 500, current.error().message);
  // The pairing columns belong to the store gateway and stay as they are.
  auto stored =
      hub.SetSourceProfile(setting->provider, setting->adapter, setting->configuration,
                           current->clientId, setting->label, "configured", current->sourceRevision,
                           current->pairedAt, current->lastSeenAt);
  if (!stored) return writeError(w, 500, stored.error().message);
  writeJSON(w, 200, mapObject({{"ok", true}, {"source", profileOrEmpty(hub)}}));
}

// The hub is looked up before the method is tested: a PUT gets 503 while the hub is closed and 405
// once it is open. The fields and pairing routes keep the same order.
void handleSourceProvider(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  if (request.method == "GET") {
    auto profile = hub->SourceProfile();
    if (!profile) return writeError(w, 500, profile.error().message);
    return writeJSON(w, 200, mapObject({{"ok", true}, {"source", json::encode(*profile)}}));
  }
  if (request.method == "DELETE") {
    // The catalogs and the images stay until another source replaces them.
    if (auto disconnected = hub->DisconnectSource(); !disconnected) {
      return writeError(w, 500, disconnected.error().message);
    }
    return writeJSON(w, 200,
                     mapObject({{"ok", true},
                                {"source", profileOrEmpty(*hub)},
                                {"catalog_preserved", true},
                                {"message", std::string(kDisconnectedMessage)}}));
  }
  if (request.method == "POST") return setSource(*hub, request, w);
  methodNotAllowed(w);
}

// Called after a replacement has succeeded: a failed read then shows an empty list rather than
// reporting the change itself as failed.
json::Value mappingsOrEmpty(ManagerStore& hub) {
  return json::encode(
      hub.SourceFieldMappings().value_or(std::vector<managerstore::SourceFieldMapping>{}));
}

// GET also lists the source kinds, so a caller can offer them without a list of its own. POST
// answers with the mappings read back from the store, not with the body it received.
void handleSourceFields(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  if (request.method == "GET") {
    auto mappings = hub->SourceFieldMappings();
    if (!mappings) return writeError(w, 500, mappings.error().message);
    return writeJSON(w, 200,
                     mapObject({{"ok", true},
                                {"fields", json::encode(*mappings)},
                                {"supported_source_kinds",
                                 json::Value::array({"product_requisite", "additional_requisite",
                                                     "information_register"})}}));
  }
  if (request.method != "POST") return methodNotAllowed(w);
  auto body = decodeJSONBodyAs<SourceFieldsRequest>(request);
  if (!body) return writeError(w, 400, body.error().message);
  // Whatever the store refuses, a bad mapping or the database, leaves the old set and is the
  // caller's to look at.
  if (auto replaced = hub->ReplaceSourceFieldMappings(std::move(body->fields)); !replaced) {
    return writeError(w, 400, replaced.error().message);
  }
  writeJSON(w, 200, mapObject({{"ok", true}, {"fields", mappingsOrEmpty(*hub)}}));
}

// The reply carries what the other side needs to pair: the one-time view of the code, the window's
// state, the addresses to try and the protocol name. The addresses are gathered anew for each
// reply, so they follow changes of the computer's interfaces.
void openPairingWindow(ManagerStore& hub, Request& request, ResponseWriter& w) {
  auto body = decodeJSONBodyAs<PairingRequest>(request);
  if (!body) return writeError(w, 400, body.error().message);
  if (!validSourceName(body->provider)) return writeError(w, 400, "source_provider_invalid");
  auto window = hub.BeginPairing(body->provider, body->configuration, kPairingWindow);
  if (!window) return writeError(w, 500, window.error().message);
  // The only place the code is ever shown: the store keeps its hash alone.
  writeJSON(w, 200,
            mapObject({{"ok", true},
                       {"code", window->code},
                       {"pairing", json::encode(window->state)},
                       {"gateway_urls", json::encode(connectorURLs())},
                       {"protocol", std::string(kGatewayProtocol)}}));
}

void handlePairing(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  if (request.method == "GET") {
    auto state = hub->PairingState();
    if (!state) return writeError(w, 500, state.error().message);
    // Only a failed read of the pairing state ends the request. The client list and the source
    // fall back to empty values, so an empty list here can also mean that it could not be read.
    auto clients = hub->GatewayClients().value_or(std::vector<managerstore::GatewayClient>{});
    return writeJSON(w, 200,
                     mapObject({{"ok", true},
                                {"pairing", json::encode(*state)},
                                {"clients", json::encode(clients)},
                                {"source", profileOrEmpty(*hub)},
                                {"gateway_urls", json::encode(connectorURLs())}}));
  }
  if (request.method == "POST") return openPairingWindow(*hub, request, w);
  methodNotAllowed(w);
}

void handleRevoke(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  auto body = decodeJSONBodyAs<Revocation>(request);
  if (!body) return writeError(w, 400, body.error().message);
  // Blank text such as "  " is refused here as a missing id; any other id is passed on untrimmed,
  // and a failure in the store becomes a 500.
  if (text::trim(body->clientId).empty()) return writeError(w, 400, "client_id_required");
  if (auto revoked = hub->RevokeClient(body->clientId); !revoked) {
    return writeError(w, 500, revoked.error().message);
  }
  writeJSON(w, 200, mapObject({{"ok", true}}));
}

}  // namespace

// The hub need not be open yet: each request looks it up again, so these routes answer 503 until
// it opens and work from then on without being registered again.
void registerDataHubRoutes(httpserver::Router& router, const DataHub& dataHub) {
  const auto route = [&](std::string path,
                         void (*handler)(const DataHub&, Request&, ResponseWriter&)) {
    // The DataHub is captured by reference and must outlive the router's use of these handlers.
    // The function pointer is captured by value, since the parameter it comes from ends with this
    // call.
    router.handle(std::move(path), [&dataHub, handler](Request& request, ResponseWriter& w) {
      handler(dataHub, request, w);
    });
  };
  route("/api/data-hub/status", handleStatus);
  route("/api/source/provider", handleSourceProvider);
  route("/api/source/fields", handleSourceFields);
  route("/api/store-gateway/pairing", handlePairing);
  route("/api/store-gateway/clients/revoke", handleRevoke);
}

}  // namespace scanlume::managercore
