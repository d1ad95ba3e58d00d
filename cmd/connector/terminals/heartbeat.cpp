/*
 * Folds one beat into a terminal's record, in memory only. Identity texts come first; then a
 * non-blank agent_version selects the Agent's fields and a blank one the Client's, so each app's
 * contact time moves separately. Both paths end in recordContact, which keeps the streak they
 * share.
 */
#include "cmd/connector/terminals/heartbeat.h"

#include "cmd/connector/terminals/text_fields.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

void applyHeartbeat(DeviceRecord& record, std::int64_t now, const ClientHeartbeat& beat) {
  // Filled only while blank, so a beat cannot undo a rename; the texts below take any non-blank
  // value from the beat.
  if (text::trim(record.name).empty()) record.name = firstNonEmpty(beat.name, record.name);
  record.device_id = firstNonEmpty(beat.device_id, record.device_id);
  record.hardware_id = firstNonEmpty(beat.hardware_id, record.hardware_id);
  record.device_type = firstNonEmpty(beat.device_type, record.device_type);
  record.app_version = firstNonEmpty(beat.app_version, record.app_version);
  record.agent_version = firstNonEmpty(beat.agent_version, record.agent_version);
  if (!text::trim(beat.agent_version).empty()) {
    const std::string_view boot = text::trim(beat.boot_id);
    if (!boot.empty()) {
      // Compared before the new boot id is stored, or the change would go unnoticed.
      if (boot != text::trim(record.agent_boot_id)) record.vnc_requested = false;
      record.agent_boot_id = std::string(boot);
    }
    record.agent_seen_at = now;
    record.agent_token_set = true;
    record.agent_code_set = false;
    record.agent_auth_state = "authorized";
    record.agent_last_error.clear();
    applyPresence(record.transport_online_since_at, record.transport_seen_at, now);
    record.vnc_active = beat.vnc_active;
    record.vnc_status = beat.vnc_status;
    record.vnc_service_running = beat.vnc_service_running;
    record.vnc_port_open = beat.vnc_port_open;
  } else {
    record.client_seen_at = now;
    if (beat.client_ready || !text::trim(beat.app_version).empty()) {
      record.client_bootstrap_at = now;
    }
  }
  recordContact(record, now);
}

}  // namespace scanlume::terminals
