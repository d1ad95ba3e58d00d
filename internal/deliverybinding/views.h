#pragma once

// What the readers of the binding file take from it, each read afresh at every use. A view
// holds only the keys its reader needs, so a key it does not read cannot spoil it; a missing or
// unreadable file, one that is no JSON or one whose view keys have the wrong JSON type gives
// the empty view.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deliverybinding/binding.h"
#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "internal/json/json.h"

namespace scanlume::deliverybinding {

// The file's bytes read as `View`.
template <class View>
Result<View> decodeView(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(value.error());
  return json::decode<View>(*value);
}

// The binding as the programs that call the service read it: the connector's store gateway and
// the manager core's delivery relay. server_url without surrounding blanks and without trailing
// "/"; installation_id (may be empty) and installation_token (the secret the service knows this
// installation by) trimmed.
struct ServiceBinding : ServiceKeys {
  // Active, with an address and a token to call the service with.
  [[nodiscard]] bool complete() const {
    return active && !server_url.empty() && !installation_token.empty();
  }

  static constexpr auto jsonFields() {
    using R = ServiceBinding;
    return json::fields(json::field("active", &R::active), json::field("store_id", &R::store_id),
                        json::field("store_code", &R::store_code),
                        json::field("server_url", &R::server_url),
                        json::field("installation_id", &R::installation_id),
                        json::field("installation_token", &R::installation_token));
  }
};

ServiceBinding loadServiceBinding(const std::filesystem::path& dataDir);

// The binding as the manager core's source sync and extension catalog read it.
struct ExtensionBinding : IntegrationKeys {
  bool active = false;  // as stored; not what makes the binding usable here
  std::string installation_token;
  std::string installation_id;
  std::string server_url;

  static constexpr auto jsonFields() {
    using B = ExtensionBinding;
    return json::fields(json::field("active", &B::active),
                        json::field("installation_token", &B::installation_token),
                        json::field("installation_id", &B::installation_id),
                        json::field("server_url", &B::server_url),
                        json::field("configuration_type", &B::configuration_type),
                        json::field("configuration_title", &B::configuration_title),
                        json::field("integration_type", &B::integration_type),
                        json::field("connection_mode", &B::connection_mode),
                        json::field("extensions_url", &B::extensions_url),
                        json::field("extension_modules", &B::extension_modules));
  }
};

struct ActiveBinding {
  // installation_token, extensions_url and configuration_type all non-blank.
  bool active = false;
  ExtensionBinding binding;
};

ActiveBinding activeDeliveryExtensions(const std::filesystem::path& dataDir);

// The store's name (trimmed) of an active binding with a token; empty otherwise.
std::string boundStoreName(const std::filesystem::path& dataDir);

// The extension catalog's address (trimmed) for the manager's 1C installer; empty when none.
std::string catalogAddress(const std::filesystem::path& dataDir);

}  // namespace scanlume::deliverybinding
