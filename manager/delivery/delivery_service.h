#pragma once

// The desktop manager's calls to the cloud delivery service and the answers it relies on.
// Every call is a JSON POST to the base URL followed by the path, bounded to 15 s whatever the
// page's request does, with the pairing's token in both token headers when there is one.
//
//   auto reply = postDelivery(http, base, kHeartbeatPath, binding.installation_token, body);
//   if (!reply && reply.error().is(kUnboundKind)) ... the pairing no longer holds

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/binding.h"
#include "internal/json/value.h"

namespace scanlume::manager {

inline constexpr std::string_view kActivatePath = "/api/corvel-manager/activate";
inline constexpr std::string_view kHeartbeatPath = "/api/corvel-manager/heartbeat";
inline constexpr std::string_view kDisconnectPath = "/api/corvel-manager/disconnect";

inline constexpr std::chrono::seconds kDeliveryCallLimit{15};
inline constexpr std::size_t kMaxDeliveryReply = 2u << 20;

// The kind of a failure whose text carries the service's words for a pairing that no longer
// holds; no other failure of a delivery call has it.
inline constexpr ErrorKind kUnboundKind = ErrorKind::forbidden;

// Whether the service's text says the pairing no longer holds (another installation took the
// store, the store is gone, the token is refused).
bool isDeliveryUnbound(std::string_view text);

// The keys of activation and heartbeat answers; a heartbeat has no message and no tokens.
struct DeliveryReply {
  std::string message;
  std::string token;
  std::string installation_token;
  std::int64_t store_id = 0;
  std::string store_name;
  std::string store_code;
  std::string installation_id;
  std::int64_t server_ts = 0;
  std::string configuration_type;
  std::string configuration_title;
  std::string integration_type;
  std::string connection_mode;
  std::string extensions_url;
  // Absent or null: the stored list stays; present, even empty: it replaces the stored one.
  std::optional<std::vector<std::string>> extension_modules;
  // Null when absent.
  json::Value source;
  json::Value delivery_integration;

  static constexpr auto jsonFields() {
    using R = DeliveryReply;
    using json::field;
    return json::fields(
        field("message", &R::message), field("token", &R::token),
        field("installation_token", &R::installation_token), field("store_id", &R::store_id),
        field("store_name", &R::store_name), field("store_code", &R::store_code),
        field("installation_id", &R::installation_id), field("server_ts", &R::server_ts),
        field("configuration_type", &R::configuration_type),
        field("configuration_title", &R::configuration_title),
        field("integration_type", &R::integration_type),
        field("connection_mode", &R::connection_mode), field("extensions_url", &R::extensions_url),
        field("extension_modules", &R::extension_modules), field("source", &R::source),
        field("delivery_integration", &R::delivery_integration));
  }
};

// POSTs `body` to `baseURL` + `path`. A 2xx answer gives its body as JSON (an answer that is
// no JSON fails). Any other status fails with the service's text: the answer's "detail", else
// the whole answer trimmed, else "Corvel SaaS HTTP <status>"; with kUnboundKind when that text
// holds the service's unbound words. A transport failure is returned as it is. In every failure
// text the token reads "REDACTED".
Result<json::Value> postDelivery(httpclient::Client& client, std::string_view baseURL,
                                 std::string_view path, std::string_view token,
                                 const json::Value& body);

// The answer of a 2xx call read into a reply; a key of the wrong kind fails.
Result<DeliveryReply> readDeliveryReply(const json::Value& answer);

}  // namespace scanlume::manager
