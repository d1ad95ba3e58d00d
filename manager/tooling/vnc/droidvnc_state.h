#pragma once

// Whether DroidVNC-NG on a terminal is already set up as wanted, so that a preparation or a
// probe leaves a set-up and tested terminal alone.

#include <string_view>

#include "manager/tooling/deviceshell/device_shell.h"

namespace scanlume::manager {

// The device's defaults.json agrees with `wantedDefaults` in the seven settings, the app may
// capture the screen (PROJECT_MEDIA allowed, asked through "cmd appops" and else "appops"), and
// its input service is among the enabled accessibility services.
bool droidVncConfigured(DeviceShell& device, std::string_view folder,
                        std::string_view wantedDefaults);

// The tested marker is on the device with some content.
bool droidVncTestedMarkerPresent(DeviceShell& device, std::string_view folder);

}  // namespace scanlume::manager
