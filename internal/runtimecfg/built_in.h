#pragma once

// Values built into the program that an installation may override through the environment.

#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::runtimecfg {

// The central service's Ed25519 public key (standard base64 of 32 bytes) for bundles that name
// none while nothing is pinned. No key is built in: an installation that receives such bundles
// must configure it.
inline constexpr settings::Setting defaultCentralPublicKey{"SCANLUME_CENTRAL_PUBLIC_KEY", ""};
// The code terminals use locally when the settings bundle gives none.
inline constexpr settings::Setting defaultLocalDeviceCode{"SCANLUME_LOCAL_DEVICE_CODE", "6203"};
// Base address of the Corvel Delivery service when config.json names none.
inline constexpr settings::Setting defaultZizozuDoderovoURL{"SCANLUME_DELIVERY_URL",
                                                            "https://delivery.corvel.example"};

// The prefix of the token with which the manager programs read and write at the central service
// (hashed with the connector id); the central service applies the same one.
inline constexpr settings::Setting managerTokenPrefix{"SCANLUME_MANAGER_TOKEN_PREFIX",
                                                      "scanlume-manager-v1"};

// Identity values that only test configurations carry; a configuration holding one of them is
// never loaded or saved as a live one.
inline constexpr settings::Setting testInstallationIDMarker{"SCANLUME_TEST_INSTALLATION_ID_MARKER",
                                                            "mgr-test-installation"};
inline constexpr settings::Setting testInstallationTokenMarker{
    "SCANLUME_TEST_INSTALLATION_TOKEN_MARKER", "test-installation-token-0"};
inline constexpr settings::Setting testMachineIDMarker{"SCANLUME_TEST_MACHINE_ID_MARKER",
                                                       "test-machine"};

}  // namespace scanlume::runtimecfg
