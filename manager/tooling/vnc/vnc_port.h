#pragma once

// Whether DroidVNC-NG really serves its port on the terminal, seen through an adb port forward.
// adb accepts the local connection of a forward even when nothing listens on the device and
// closes it right after, so an opened connection proves nothing: only the server's greeting
// does (an RFB server speaks first, "RFB 003.008\n").

#include "internal/clock/clock.h"
#include "manager/tooling/deviceshell/device_shell.h"

namespace scanlume::manager {

// Forwards a free loopback port to the device's port and, until the waiting time has passed,
// connects (1.2 s) and waits as long again for the first four bytes to be "RFB ", pausing 0.75 s
// on the clock between tries. The forward is removed again whenever it was made.
bool vncPortReachable(DeviceShell& device, clock::Clock& clock, int devicePort,
                      clock::Duration wait);

}  // namespace scanlume::manager
