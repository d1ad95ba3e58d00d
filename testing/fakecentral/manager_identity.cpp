/*
 * Checks a manager's query parameters against the store on record and gives the first refusal that
 * applies, or nothing when all match.
 */
#include "testing/fakecentral/manager_identity.h"

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/manager_token.h"
#include "internal/url/form.h"

namespace scanlume::fakecentral {

std::optional<Refusal> refuseManager(const ManagerIdentity& identity, std::string_view rawQuery) {
  // A missing parameter reads as empty and so fails like a wrong one.
  auto query = [&](std::string_view key) { return url::queryValue(rawQuery, key).value_or(""); };
  const std::string connector = query("connector_id");
  if (connector != identity.connectorID) return Refusal{404, "connector not found"};
  // Derived from the id just matched, so the token is tied to this connector.
  const std::string expected = runtimecfg::derivedManagerToken(connector);
  if (!crypto::constantTimeEqual(query("manager_token"), expected)) {
    return Refusal{403, "manager token invalid"};
  }
  if (query("installation_id") != identity.installationID ||
      query("machine_id") != identity.machineID) {
    return Refusal{403, "installation mismatch"};
  }
  return std::nullopt;
}

}  // namespace scanlume::fakecentral
