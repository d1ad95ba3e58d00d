#pragma once

// What the desktop manager asks of the manager core around a pairing: this installation's
// identity, and the data hub's source provider for the store's 1C configuration. Both ride out
// a restart of the core.

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/restart_wait.h"

namespace scanlume::manager {

struct InstallationIdentity {
  std::string installationId;
  std::string machineId;
  std::string hostname;
};

// The core's installation_id and machine_id (each standing in for the other when empty), and
// this computer's name. Its failures never carry the delivery service's unbound kind.
Result<InstallationIdentity> installationIdentity(CoreClient& core, const RestartWait& restarts);

// The data hub provider that serves a 1C configuration: onec, saby, atol or custom.
std::string providerForConfiguration(std::string_view configuration);

// Points the data hub at the provider of `configuration` unless a provider is set already;
// nothing for an empty configuration.
Result<void> seedSourceProvider(CoreClient& core, const RestartWait& restarts,
                                std::string_view configuration, std::string_view title);

}  // namespace scanlume::manager
