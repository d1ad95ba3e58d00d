#pragma once

// Setting DroidVNC-NG up on a CC600 during a preparation or a probe: the app's start-up
// settings with the store's VNC password and port, screen capture allowed, its input service
// enabled, a proof that the server really opens its port, and the two markers that let the next
// preparation or probe leave a set-up and tested terminal alone.
//
//   AdbDeviceShell device(kit, adbPath, serial, job.get());
//   auto changed = configureDroidVnc(manager.droidVnc, device);   // true: the terminal changed
//   if (!changed) return fail(changed.error());

#include "internal/errors/error.h"
#include "manager/shell/clients/clients.h"
#include "manager/shell/core/core_client.h"
#include "manager/tooling/adb/adb_device_shell.h"
#include "manager/tooling/deviceconfig/device_config.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

// What the set-up uses besides the device: the central service and the manager core for the
// store's VNC settings, the connector for the Agent's VNC switch, and naming to tell which
// fleet record the USB-attached terminal is.
struct DroidVncContext {
  ServiceClients& services;
  CoreClient& core;
  const NamingContext& naming;
};

// Sets DroidVNC-NG up when it is installed and not yet set up and tested. True when this call
// changed the terminal; false when the app is missing or everything was in place. A failed test
// removes both markers, so the next call sets up and tests again. Job lines go to the device's
// job.
Result<bool> configureDroidVnc(const DroidVncContext& context, AdbDeviceShell& device);

// Proves that the server opens its port: started by the terminal's Agent through the connector
// when the Agent is online, else directly over adb; then stopped again, and a switch-on that
// this call left at the connector is withdrawn. The error names the port, the Agent's view and
// the device log's tail.
Result<void> testVnc(const DroidVncContext& context, AdbDeviceShell& device,
                     const DeviceConfig& config);

}  // namespace scanlume::manager
