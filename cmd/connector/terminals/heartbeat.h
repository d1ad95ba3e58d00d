#pragma once

// The periodic beat of both apps on a registered terminal, and how a beat updates its record.

#include <cstdint>
#include <string>

#include "cmd/connector/terminals/device_record.h"
#include "internal/json/json.h"
#include "internal/settings/settings.h"

namespace scanlume::terminals {

// The remote-screen password when the settings bundle gives none.
inline constexpr settings::Setting defaultVNCPassword{"SCANLUME_CONNECTOR_VNC_PASSWORD", "5807"};

struct ClientHeartbeat {
  std::string name;
  std::string device_id;
  std::string hardware_id;
  std::string device_type;
  std::string app_version;
  std::string agent_version;  // not blank only in the Agent's beat
  std::string boot_id;
  bool client_ready = false;
  bool vnc_active = false;
  std::string vnc_status;
  bool vnc_service_running = false;
  bool vnc_port_open = false;

  static constexpr auto jsonFields() {
    using H = ClientHeartbeat;
    return json::fields(
        json::field("name", &H::name), json::field("device_id", &H::device_id),
        json::field("hardware_id", &H::hardware_id), json::field("device_type", &H::device_type),
        json::field("app_version", &H::app_version),
        json::field("agent_version", &H::agent_version), json::field("boot_id", &H::boot_id),
        json::field("client_ready", &H::client_ready), json::field("vnc_active", &H::vnc_active),
        json::field("vnc_status", &H::vnc_status),
        json::field("vnc_service_running", &H::vnc_service_running),
        json::field("vnc_port_open", &H::vnc_port_open));
  }
};

// Updates the record with a beat received at `now` (Unix seconds): identity texts that are not
// blank, the Agent's or the Client's presence, and the presence rule on last_seen_at. An Agent
// beat from a new boot ends a pending remote-screen request.
void applyHeartbeat(DeviceRecord& record, std::int64_t now, const ClientHeartbeat& beat);

}  // namespace scanlume::terminals
