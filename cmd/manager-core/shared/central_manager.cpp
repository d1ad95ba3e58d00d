/*
 * Turns the stored configuration into a full address at the central service. The steps go from
 * cheap to costly: the required values are checked, the token is derived, the identity is ensured,
 * and only then are address, path and credentials joined by withQuery.
 */
#include "cmd/manager-core/shared/central_manager.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/runtimecfg/manager_token.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

std::string managerReadToken(const runtimecfg::RuntimeConfig& config) {
  const std::string_view connectorID = text::trim(config.bundle.payload.connector_id);
  if (connectorID.empty()) return {};
  return runtimecfg::derivedManagerToken(connectorID);
}

Result<std::string> centralManagerURL(const ConfigAccess& access, runtimecfg::RuntimeConfig& config,
                                      std::string_view path) {
  if (text::trim(config.server_url).empty() || text::trim(config.installation_token).empty()) {
    return fail("manager_not_activated");
  }
  // Checked ahead of the identity, so a missing connector id fails before anything is made or
  // saved.
  const std::string token = managerReadToken(config);
  if (token.empty()) return fail("manager_connector_id_missing");
  if (auto ensured = access.ensureIdentity(config); !ensured) {
    return std::unexpected(ensured.error());
  }

  // Read only now: through the connector, the identity comes with a configuration of its own.
  std::string_view server = text::trim(config.server_url);
  while (server.ends_with('/')) server.remove_suffix(1);
  return withQuery(std::string(server) + std::string(path),
                   {{"connector_id", {std::string(text::trim(config.bundle.payload.connector_id))}},
                    {"installation_id", {config.installation_id}},
                    {"machine_id", {config.machine_id}},
                    {"manager_token", {token}}});
}

Result<std::string> withQuery(std::string_view address, const url::QueryValues& set) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail(parsed.error().message());
  // The parse result only views the text of `address`; this copy owns its characters and can be
  // changed.
  boost::urls::url target = *parsed;

  url::QueryValues query;
  for (const auto& param : target.params()) query[param.key].push_back(param.value);
  // Replaces the whole list of a name: "a=1&a=2&b=3" with a set to 9 becomes "a=9&b=3".
  for (const auto& [key, values] : set) query[key] = values;
  target.set_encoded_query(url::encodeQuery(query));
  return std::string(target.buffer());
}

}  // namespace scanlume::managercore
