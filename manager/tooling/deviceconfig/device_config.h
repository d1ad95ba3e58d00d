#pragma once

// The store's settings for its terminals: the remote-screen password and port an Android
// terminal's VNC server is given, the store code an MK500 is registered under, and whether an
// MK500 speaks. The central service is asked first; when it cannot answer, the manager core's
// copy of the store's signed settings stands in (it knows no store code or voice setting).
//
//   auto config = fetchDeviceConfig(clients);
//   if (!config) return fail("настройка DroidVNC: " + config.error().message);
//   push(droidVncFiles(config->vncPassword, config->vncPort, config->configSha256));

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/clients/clients.h"
#include "internal/settings/settings.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

// The terminals' VNC password (and the MK500 PIN) when the store's configuration gives none.
inline constexpr settings::Setting kDefaultVncPassword{"SCANLUME_MANAGER_VNC_PASSWORD", "5807"};

// The configuration's password trimmed, else the default.
std::string vncPasswordOrDefault(std::string_view password);
// The configuration's port when it lies within 1 to 65535, else 5900.
int vncPortOrDefault(std::int64_t port);

struct DeviceConfig {
  std::int64_t storeID = 0;
  std::string storeName{};
  std::string storeCode{};    // trimmed
  std::string vncPassword{};  // trimmed; the default password when none is given
  int vncPort = 5900;         // within 1 to 65535
  std::string configSha256{};
  bool mk500VoiceEnabled = false;
};

// The central service's configuration, else the manager core's; when both fail, the central
// service's error.
Result<DeviceConfig> fetchDeviceConfig(ServiceClients& clients);

}  // namespace scanlume::manager
