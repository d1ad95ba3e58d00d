#pragma once

// The store's binding to the cloud delivery service as the manager core's source sync and
// extension catalog read it: corvel-delivery-binding.json in the data folder, written only by
// the desktop manager and read afresh on every use.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace scanlume::managercore {

struct ExtensionBinding {
  bool active = false;  // as stored; not what makes the binding usable here
  std::string installation_token;
  std::string installation_id;
  std::string server_url;
  std::string configuration_type;
  std::string configuration_title;
  std::string integration_type;
  std::string connection_mode;
  std::string extensions_url;
  std::vector<std::string> extension_modules;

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

// A missing, unreadable or undecodable file gives an inactive, empty binding.
ActiveBinding activeDeliveryExtensions(const std::filesystem::path& dataDir);

}  // namespace scanlume::managercore
