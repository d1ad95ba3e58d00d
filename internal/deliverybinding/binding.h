#pragma once

// The store's pairing with the cloud delivery service: corvel-delivery-binding.json in the data
// folder. The desktop manager is its only writer; the connector, the manager core and the
// manager's 1C installer read the keys they need from it (views.h). The key order and the keys
// left out when empty are the file's contract. The file carries the installation token and is
// readable by its owner only.
//
//   BindingFile file(folder.root, [&] { return deliveryBaseURL(folder); });
//   DeliveryBinding binding = file.load();
//   binding.error.clear();
//   if (auto saved = file.save(binding); !saved) ...

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/binding.h"

namespace scanlume::deliverybinding {

inline constexpr std::string_view kDeliveryBindingFile = "corvel-delivery-binding.json";

// What loading reports for a file that is no binding.
inline constexpr std::string_view kDamagedBindingError =
    "локальная привязка Corvel Delivery повреждена";

// The keys the service knows the store's installation by: the binding's first keys, and all
// that the programs calling the service read (views.h).
struct ServiceKeys {
  bool active = false;
  std::int64_t store_id = 0;
  std::string store_code;
  std::string server_url;
  std::string installation_id;
  std::string installation_token;
};

// The store's 1C integration as the service describes it, and where its extensions come from:
// kept in the binding, read by the manager core's source sync and extension catalog (views.h).
struct IntegrationKeys {
  std::string configuration_type;
  std::string configuration_title;
  std::string integration_type;
  std::string connection_mode;
  std::string extensions_url;
  std::vector<std::string> extension_modules;
};

struct DeliveryBinding : ServiceKeys, IntegrationKeys {
  std::string store_name;
  std::string hostname;
  std::string manager_version;
  // Unix seconds.
  std::int64_t last_seen_at = 0;
  std::string error;
  // SHA-256 hex of the 1C integration parameters last pushed to the core, and when (Unix s).
  std::string integration_bootstrap_hash;
  std::int64_t integration_bootstrap_at = 0;
  std::string integration_bootstrap_error;

  // A pairing exists once the service has issued a token.
  [[nodiscard]] bool paired() const;

  static constexpr auto jsonFields() {
    using B = DeliveryBinding;
    using json::field;
    constexpr unsigned omit = json::kOmitEmpty;
    return json::fields(
        field("active", &B::active), field("store_id", &B::store_id),
        field("store_name", &B::store_name), field("store_code", &B::store_code),
        field("server_url", &B::server_url), field("installation_id", &B::installation_id),
        field("installation_token", &B::installation_token), field("hostname", &B::hostname),
        field("manager_version", &B::manager_version), field("last_seen_at", &B::last_seen_at),
        field("configuration_type", &B::configuration_type, omit),
        field("configuration_title", &B::configuration_title, omit),
        field("integration_type", &B::integration_type, omit),
        field("connection_mode", &B::connection_mode, omit),
        field("extensions_url", &B::extensions_url, omit),
        field("extension_modules", &B::extension_modules, omit), field("error", &B::error, omit),
        field("integration_bootstrap_hash", &B::integration_bootstrap_hash, omit),
        field("integration_bootstrap_at", &B::integration_bootstrap_at, omit),
        field("integration_bootstrap_error", &B::integration_bootstrap_error, omit));
  }
};

// The file's bytes: two-space indentation and a final line end.
std::string encodeBinding(const DeliveryBinding& binding);

class BindingFile {
 public:
  // `baseURL` gives the delivery base URL in force, for records that carry none.
  BindingFile(std::filesystem::path folder, std::function<std::string()> baseURL);

  [[nodiscard]] std::filesystem::path path() const { return folder_ / kDeliveryBindingFile; }
  [[nodiscard]] std::string baseURL() const { return baseURL_(); }

  // The stored binding. A file that cannot be read gives the empty record, one that is no
  // binding the empty record with kDamagedBindingError; either way server_url is filled in
  // when blank. Values are taken as stored.
  [[nodiscard]] DeliveryBinding load() const;

  // Replaces the file at once (0600 under a fresh temporary name, renamed over it), creating
  // the folder (0755) when needed; a blank server_url is stored as the current base URL.
  // Writers that load, change and save must take turns themselves.
  Result<void> save(DeliveryBinding binding) const;

  // Deletes the file; one that is not there counts as deleted. The temporary copies that saves
  // cut short by a crash left beside it go too: they still hold the token.
  Result<void> remove() const;

  // Deletes what saves cut short by a crash left beside the file. For the start and for
  // callers that hold off every save meanwhile.
  void removeLeftovers() const;

 private:
  std::filesystem::path folder_;
  std::function<std::string()> baseURL_;
};

}  // namespace scanlume::deliverybinding
