// health, status and source-profile: what the 1C side reads of the gateway and the DataHub.
#include <algorithm>
#include <span>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/replies.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/managerstore/managerstore.h"
#include "internal/version/version.h"

namespace scanlume::storegateway {
namespace {

// The source-profile reply's canonical field lists and schema.
constexpr std::int64_t kSchemaVersion = 3;
constexpr std::string_view kProductFields[] = {
    "external_id", "code",   "article", "name",   "base_unit",  "category_id", "category",
    "weight",      "length", "width",   "height", "attributes", "images",      "variants"};
constexpr std::string_view kVariantFields[] = {
    "characteristic_id", "characteristic", "unit",   "barcodes",
    "packages",          "prices",         "stocks", "attributes"};

// Keeps the order of the list, so the reply shows the fields as they are declared above.
json::Value names(std::span<const std::string_view> list) {
  json::Array out;
  for (std::string_view name : list) out.emplace_back(name);
  return json::Value(std::move(out));
}

}  // namespace

// Asks for no token, only for a caller on the private LAN, and answers 200 even while the DataHub
// is not open.
void Gateway::health(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "GET") return writeDetail(w, 405, "method_not_allowed");
  if (!httpserver::isPrivateLANRequest(request)) return writeDetail(w, 403, "private_lan_only");
  // Stays true when there is no store or its clients cannot be read. Otherwise one client that is
  // not revoked makes it false: an empty list or two revoked clients give true, one revoked and
  // one active give false.
  bool pairingRequired = true;
  if (store()) {
    if (auto clients = store()->GatewayClients()) {
      pairingRequired = std::ranges::none_of(
          *clients, [](const managerstore::GatewayClient& c) { return !c.revoked; });
    }
  }
  httpserver::writeJSON(
      w, 200,
      json::Value::object({{"catalog_path", managerstore::CatalogDBPath(context_.dataDir.string())},
                           {"manager_version", kVersion},
                           {"ok", true},
                           {"pairing_required", pairingRequired},
                           {"protocol", kProtocol}}));
}

void Gateway::status(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "GET") return writeDetail(w, 405, "method_not_allowed");
  // A refused request has had its reply from authorize, so the handler just returns; writing here
  // would answer twice.
  auto client = authorize(request, w);
  if (!client) return;
  // Without an open hub there is no catalog object to ask, and the reply says only that it is not
  // ready.
  json::Value catalogStatus =
      catalog() ? json::encode(catalog()->Status()) : json::Value::object({{"ready", false}});
  // The local variable on the next line has the name of this function and hides it from there on,
  // so the call has to come first.
  auto hub = hubStatus(*store(), catalog());
  // A hub status that cannot be read is sent as a default one, and the reply is still 200.
  json::Value hubStatus = json::encode(hub ? *hub : managerstore::Status{});
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"catalog", std::move(catalogStatus)},
                                             {"client", json::encode(*client)},
                                             {"hub", std::move(hubStatus)},
                                             {"ok", true}}));
}

// Unlike status, this fails as a whole: either read from the store that goes wrong gives a 500
// with its message. Both are done before the reply is begun, so a client never gets a profile
// without its field mappings.
void Gateway::sourceProfile(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "GET") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  auto source = store()->SourceProfile();
  if (!source) return writeDetail(w, 500, source.error().message);
  auto fields = store()->SourceFieldMappings();
  if (!fields) return writeDetail(w, 500, fields.error().message);
  httpserver::writeJSON(
      w, 200,
      json::Value::object({{"canonical", json::Value::object({{"product", names(kProductFields)},
                                                              {"variant", names(kVariantFields)}})},
                           {"client", json::encode(*client)},
                           {"fields", json::encode(*fields)},
                           {"ok", true},
                           {"protocol", kProtocol},
                           {"schema_version", kSchemaVersion},
                           {"source", json::encode(*source)}}));
}

}  // namespace scanlume::storegateway
