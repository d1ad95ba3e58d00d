#pragma once

// The store's binding to the cloud delivery service: corvel-delivery-binding.json in the data
// folder, written only by the desktop manager and read afresh at every use by the programs that
// call the service.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/json/binding.h"

namespace scanlume::runtimecfg {

inline constexpr std::string_view kDeliveryBindingFile = "corvel-delivery-binding.json";

struct DeliveryBinding {
  bool active = false;
  std::int64_t store_id = 0;
  std::string store_code;
  // Without surrounding blanks and without trailing "/".
  std::string server_url;
  // Trimmed; may be empty.
  std::string installation_id;
  // Trimmed: the secret the service knows this installation by.
  std::string installation_token;

  // Active, with an address and a token to call the service with.
  [[nodiscard]] bool complete() const {
    return active && !server_url.empty() && !installation_token.empty();
  }

  static constexpr auto jsonFields() {
    using R = DeliveryBinding;
    return json::fields(json::field("active", &R::active), json::field("store_id", &R::store_id),
                        json::field("store_code", &R::store_code),
                        json::field("server_url", &R::server_url),
                        json::field("installation_id", &R::installation_id),
                        json::field("installation_token", &R::installation_token));
  }
};

// The binding of the data folder. A missing or unreadable file, one that is no JSON object or
// one with a key of the wrong JSON type gives the empty binding, which is not complete.
DeliveryBinding loadDeliveryBinding(const std::filesystem::path& dataDir);

}  // namespace scanlume::runtimecfg
