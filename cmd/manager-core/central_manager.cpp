/*
 * Builds the address for a request to the central manager, together with the token that goes into
 * it. centralManagerURL() checks that the settings are activated, derives the token, calls
 * ensureIdentity() and only then adds the identifiers to the query; a failure in these steps ends
 * it with an error before an address is built.
 */
#include "cmd/manager-core/central_manager.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

// Turns "a b&c" into "a+b%26c", so that a value can't end its parameter early.
std::string formEncode(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

}  // namespace

std::string managerReadToken(const runtimecfg::RuntimeConfig& config) {
  const std::string_view connectorID = text::trim(config.bundle.payload.connector_id);
  if (connectorID.empty()) return {};
  return crypto::sha256Hex(runtimecfg::managerTokenPrefix.value() + std::string(connectorID));
}

Result<std::string> centralManagerURL(const ConfigAccess& access, runtimecfg::RuntimeConfig& config,
                                      std::string_view path) {
  std::string_view server = text::trim(config.server_url);
  if (server.empty() || text::trim(config.installation_token).empty()) {
    return fail("manager_not_activated");
  }
  const std::string token = managerReadToken(config);
  if (token.empty()) return fail("manager_connector_id_missing");
  // Runs before installation_id and machine_id are read for the query below.
  if (auto ensured = access.ensureIdentity(config); !ensured) {
    return std::unexpected(ensured.error());
  }

  while (server.ends_with('/')) server.remove_suffix(1);
  const std::string address = std::string(server) + std::string(path);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url url = *parsed;

  // The assignments below replace values that the path already carried under these four names,
  // while its other parameters stay, repeated ones included. The map writes the keys out in sorted
  // order.
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& param : url.params()) query[param.key].push_back(param.value);
  query["connector_id"] = {std::string(text::trim(config.bundle.payload.connector_id))};
  query["installation_id"] = {config.installation_id};
  query["machine_id"] = {config.machine_id};
  query["manager_token"] = {token};
  std::string encoded;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += formEncode(key) + "=" + formEncode(value);
    }
  }
  url.set_encoded_query(encoded);
  return std::string(url.buffer());
}

}  // namespace scanlume::managercore
