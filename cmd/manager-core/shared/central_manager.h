#pragma once

// How the manager core addresses the central service's manager methods: the configured
// central address with the installation's credentials in the query.

#include <string>
#include <string_view>

#include "cmd/manager-core/shared/config_access.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"
#include "internal/url/form.h"

namespace scanlume::managercore {

// The token with which the manager reads and writes at the central service: the hex SHA-256 of
// the token prefix setting and the bundle's connector id; empty without a connector id.
std::string managerReadToken(const runtimecfg::RuntimeConfig& config);

// server_url (without trailing "/") and the path, with connector_id, installation_id,
// machine_id and manager_token set in the query (keys in ascending order). Fails with
// "manager_not_activated" without a central address or installation token and
// "manager_connector_id_missing" without a connector id; makes sure the installation has its
// identity first (saving the configuration).
Result<std::string> centralManagerURL(const ConfigAccess& access, runtimecfg::RuntimeConfig& config,
                                      std::string_view path);

// The absolute URL with each named query parameter set to the values given (replacing any of
// that name) and the query written with its keys in ascending order; fails with the parser's
// error when the URL does not parse.
Result<std::string> withQuery(std::string_view address, const url::QueryValues& set);

}  // namespace scanlume::managercore
