#pragma once

// Android's Device Owner on a terminal, and making the Agent's admin receiver the owner during a
// preparation. Android takes an owner only before its first set-up is complete and while it
// holds no account, and the device may leave ADB while it switches owners, so every step waits
// for the device first.

#include <string_view>

#include "internal/errors/error.h"
#include "manager/tooling/deviceowner/owner_text.h"
#include "manager/tooling/deviceshell/device_shell.h"

namespace scanlume::manager {

// Reads dumpsys device_policy and dpm list owners; a command that fails leaves its part empty.
OwnerState deviceOwnerState(DeviceShell& device, std::string_view agentPackage);

// True when this call made the Agent the owner (the terminal changed), false when it already
// was. Fails (kind conflict) when another app is the owner or Android refuses because of
// accounts or a completed set-up, and when neither command form gave the Agent ownership.
Result<bool> ensureDeviceOwner(DeviceShell& device, std::string_view agentPackage);

}  // namespace scanlume::manager
