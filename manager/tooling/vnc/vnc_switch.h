#pragma once

// Asking the local connector to have a terminal's Agent switch remote screen on or off: the
// connector marks the terminal's record, and the Agent learns it from its next heartbeat.

#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/clients/clients.h"

namespace scanlume::manager {

// The connector's reply to the switch.
struct VncSwitchResult {
  bool ok = false;       // a record of the terminal was marked
  bool online = false;   // its Agent was heard from in the last 90 s
  bool enabled = false;  // what was asked
};

// POST /api/local/device/vnc {"device_id", "enabled"}. Fails with "Android-ID устройства не
// определён" for a blank id (nothing is sent), with the call's own error, and with "локальный
// Connector не подтвердил тестовую команду VNC" when no record was marked.
Result<VncSwitchResult> switchAgentVnc(ServiceClients& services, std::string_view deviceID,
                                       bool enabled);

}  // namespace scanlume::manager
