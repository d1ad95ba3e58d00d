#pragma once

// Naming a USB-attached Android terminal: the name goes to the connector (marked not yet sent),
// then to the central service, then to the connector again as confirmed, and last to the Agent
// on the device. The page knows the terminal by its USB serial, the services by its device id:
// matchAgentForUSB finds the one from the other.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "manager/tooling/adb/adb_kit.h"
#include "manager/tooling/fleet/fleet.h"

namespace scanlume::manager {

// What naming uses: the ADB kit, the fleet view (and through it the connector and the central
// service), and the manager core's configuration (adb_path).
struct NamingContext {
  AdbKit adb;
  const FleetContext& fleet;
  ServiceCall core;
};

// The terminal's device id in the fleet and why it was chosen.
struct AgentMatch {
  std::string deviceID;
  std::string reason;
  // Chosen as the store's only (online) Agent, not by anything of the terminal itself: a new
  // terminal whose Agent the fleet does not know yet is matched to another one this way.
  bool byElimination = false;
};

// A fleet record that may be the Agent of a USB-attached terminal.
bool isUSBAgentCandidate(const DeviceRecord& record);

// The device id of the terminal at the serial: by the id its Agent reports, its Android ID or
// the serial; by the name its Agent holds; by its IPv4 address; as the store's only (online)
// Agent; else made from the first id the device gives ("cc600-agent-" before an id without
// "-").
Result<AgentMatch> matchAgentForUSB(const NamingContext& naming,
                                    const std::filesystem::path& adbPath, std::string_view serial);

// The device's IPv4 addresses other than loopback, once each, in the order the device lists
// them; empty when none can be read.
std::vector<std::string> deviceIPv4(const AdbKit& kit, const std::filesystem::path& adbPath,
                                    std::string_view serial);

// POST /api/device/name {"serial", "name"}.
httpserver::Handler deviceNameRoute(const NamingContext& naming);

}  // namespace scanlume::manager
