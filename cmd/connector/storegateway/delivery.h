#pragma once

// What every call of the connector to the cloud delivery service shares: the binding it is
// made under and the installation headers it carries.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/deliverybinding/views.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpheaders/headers.h"

namespace scanlume::storegateway {

using deliverybinding::ServiceBinding;

inline constexpr std::string_view kNotBound = "corvel_delivery_not_bound";

// Sets (replacing what is there) Accept, Authorization, X-Corvel-Manager-Token, both
// installation headers (also when the id is empty) and X-Corvel-Manager-Version.
void setInstallationHeaders(httpheaders::Headers& headers, const ServiceBinding& binding);

// The service's address for a path beginning with "/".
inline std::string deliveryURL(const ServiceBinding& binding, std::string_view path) {
  return binding.server_url + std::string(path);
}

// What came back from one call: the status (0 when no answer came), the headers, the reply
// body up to the call's cap, and the error of a call that failed, before or after the status.
struct DeliveryReply {
  int status = 0;
  httpheaders::Headers headers{};
  std::string body{};
  std::optional<Error> error{};

  [[nodiscard]] bool answered() const { return !error && status > 0; }
};

// Sends the request with a fresh client whose limit is `timeout`, shortened to what the context
// leaves; the context's stop ends the call. Keeps at most `cap` bytes of the reply body and reads
// the rest without keeping it.
DeliveryReply sendToDelivery(const httpclient::Request& request, std::chrono::milliseconds timeout,
                             std::size_t cap, const httpclient::CallContext& context = {});

}  // namespace scanlume::storegateway
