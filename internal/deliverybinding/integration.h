#pragma once

// The store's 1C integration parameters as the desktop manager hands them to the manager core
// (POST /api/delivery/integration-bootstrap), which forwards them to the store's 1C HTTP
// service: the manager writes this record, the core reads it.

#include <string>

#include "internal/json/binding.h"

namespace scanlume::deliverybinding {

struct IntegrationParameters {
  std::string server_url;
  std::string store_code;
  std::string integration_token;
  std::string one_c_service_url;
  std::string one_c_http_username;
  std::string one_c_http_password;
  // The manager's own, added to what the delivery service handed over.
  std::string manager_installation_id{};
  std::string manager_version{};

  static constexpr auto jsonFields() {
    using R = IntegrationParameters;
    return json::fields(json::field("server_url", &R::server_url),
                        json::field("store_code", &R::store_code),
                        json::field("integration_token", &R::integration_token),
                        json::field("one_c_service_url", &R::one_c_service_url),
                        json::field("one_c_http_username", &R::one_c_http_username),
                        json::field("one_c_http_password", &R::one_c_http_password),
                        json::field("manager_installation_id", &R::manager_installation_id),
                        json::field("manager_version", &R::manager_version));
  }
};

}  // namespace scanlume::deliverybinding
