#pragma once

// How the fake central service knows a store's manager: by its credential query alone (no
// Authorization), as the real service does.

#include <optional>
#include <string>
#include <string_view>

namespace scanlume::fakecentral {

// The store as the central service has it on record.
struct ManagerIdentity {
  std::string connectorID = "conn-1";
  std::string installationID = "inst-1";
  std::string machineID = "machine-1";
};

// A refusal of the query's credentials: connector_id names the store's connector (else 404),
// manager_token is the hex SHA-256 of the manager token prefix and that id, and
// installation_id and machine_id are the installation's (else 403).
struct Refusal {
  int status;
  std::string detail;
};
std::optional<Refusal> refuseManager(const ManagerIdentity& identity, std::string_view rawQuery);

}  // namespace scanlume::fakecentral
