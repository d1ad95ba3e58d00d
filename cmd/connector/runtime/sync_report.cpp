// What the runtime sync reports, and how it takes the answer's acknowledgement, names and
// remote-screen requests.
#include <algorithm>

#include "cmd/connector/runtime/sync.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

// Counted in bytes, not characters, and without the "HTTP 502: " prefix that httpFailureText puts
// in front.
constexpr std::size_t kMaxQuotedBody = 2000;

// now minus the time, or 0 for a time not set or later than now.
std::int64_t secondsSince(std::int64_t time, std::int64_t now) {
  // With now at 1000, a time of 880 gives 120 and a time of 1030 gives 0 instead of -30. A result
  // of 0 therefore does not tell a time that was never set from one that is current.
  return time < 1 || time > now ? 0 : now - time;
}

}  // namespace

// Flattens a stored record into what the report may show. The record's token is not copied, only
// the flags that say whether a token or code is set, so a new field that holds a secret must stay
// out of here too.
DevicePresence devicePresence(const terminals::DeviceRecord& record, std::int64_t now) {
  DevicePresence presence;
  presence.device_id = record.device_id;
  presence.hardware_id = record.hardware_id;
  presence.name = record.name;
  presence.name_updated_at_ms = record.name_updated_at_ms;
  presence.name_dirty = record.name_dirty;
  presence.device_type = record.device_type;
  presence.app_version = record.app_version;
  presence.agent_version = record.agent_version;
  presence.boot_id = record.agent_boot_id;
  presence.ip = record.ip;
  // The later of the two sightings counts. A device with last_seen_at 0 whose transport was seen
  // 10 s ago is reported as seen 10 s ago.
  presence.last_seen_at = std::max(record.last_seen_at, record.transport_seen_at);
  // Unlike the sighting above, this is no maximum: a transport start that is set wins even when
  // the record's own start is later.
  presence.online_since_at = record.transport_online_since_at > 0 ? record.transport_online_since_at
                                                                  : record.online_since_at;
  // The ages are taken from the merged times in presence, so both assignments above must come
  // first.
  presence.last_seen_age_sec = secondsSince(presence.last_seen_at, now);
  presence.online_duration_sec = secondsSince(presence.online_since_at, now);
  presence.transport_seen_at = record.transport_seen_at;
  presence.transport_online_since_at = record.transport_online_since_at;
  presence.agent_token_set = record.agent_token_set;
  presence.agent_code_set = record.agent_code_set;
  presence.agent_auth_state = record.agent_auth_state;
  presence.agent_last_error = record.agent_last_error;
  presence.vnc_active = record.vnc_active;
  presence.vnc_status = record.vnc_status;
  presence.vnc_service_running = record.vnc_service_running;
  presence.vnc_port_open = record.vnc_port_open;
  presence.client_bootstrap_at = record.client_bootstrap_at;
  presence.agent_seen_at = record.agent_seen_at;
  presence.client_seen_at = record.client_seen_at;
  return presence;
}

// Builds the source settings with the connection keys of one mode only, so the password of the
// other mode stays out of the report. The mode is trimmed and lowercased before it is used: " WS "
// is reported as "ws" and takes the ws_ keys.
json::Object sourceSnapshot(const runtimecfg::RuntimeConfig& config) {
  const std::string mode = text::toLower(text::trim(runtimecfg::SourceConnectionMode(config)));
  json::Object source;
  source.append("configuration", std::string(text::trim(runtimecfg::SourceConfiguration(config))));
  source.append("connection_mode", mode);
  source.append("_sync_updated_at_ms", config.source_updated_at_ms);
  source.append("price_type_1_id", config.price_type_1_id);
  source.append("price_type_1_name", config.price_type_1_name);
  source.append("price_type_2_id", config.price_type_2_id);
  source.append("price_type_2_name", config.price_type_2_name);
  // A mode that IsHTTPMode does not accept falls to the pg_ keys, an unknown one included.
  if (runtimecfg::IsHTTPMode(mode)) {
    source.append("ws_base_url", config.ws_base_url);
    source.append("ws_username", config.ws_username);
    source.append("ws_password", config.ws_password);
    source.append("ws_endpoint_template", config.ws_endpoint_template);
  } else {
    source.append("pg_host", config.pg_host);
    source.append("pg_port", config.pg_port);
    source.append("pg_database", config.pg_database);
    source.append("pg_user", config.pg_user);
    source.append("pg_password", config.pg_password);
    source.append("pg_product_sql", config.pg_product_sql);
  }
  return source;
}

// Identity, addresses and devices go into the report even when they are empty. The three source
// keys come together or not at all, and a dirty configuration whose stamp is still 0 sends none of
// them.
json::Value runtimeSyncReport(const runtimecfg::RuntimeConfig& config,
                              const std::vector<std::string>& localURLs,
                              const std::vector<DevicePresence>& devices) {
  json::Object report;
  report.append("version", kVersion);
  report.append("hostname", config.hostname);
  report.append("installation_id", config.installation_id);
  report.append("machine_id", config.machine_id);
  report.append("local_urls", json::encode(localURLs));
  report.append("devices", json::encode(devices));
  // The passwords of the source settings travel only while they are unsent.
  if (config.source_dirty && config.source_updated_at_ms > 0) {
    report.append("source", json::Value(sourceSnapshot(config)));
    report.append("source_updated_at_ms", config.source_updated_at_ms);
    report.append("source_dirty", true);
  }
  return json::Value(std::move(report));
}

// Settles whether the sent source settings count as delivered. A stamp of 0 or less changes
// nothing, even with source_applied. With a local stamp of 2000, an unapplied 1000 is ignored,
// while an applied 1000 or an unapplied 3000 is taken and clears the dirty mark.
void acknowledgeSource(runtimecfg::RuntimeConfig& config, const RuntimeSyncResponse& response) {
  if (response.source_updated_at_ms <= 0) return;
  if (!response.source_applied && response.source_updated_at_ms < config.source_updated_at_ms) {
    return;
  }
  // The stamp can move backwards here: an applied answer of 1000 replaces a local 2000.
  config.source_updated_at_ms = response.source_updated_at_ms;
  config.source_dirty = false;
}

// Changes the records in place and leaves saving to the caller. It walks the records and not the
// answer, so an id without a record adds nothing.
void mergeDeviceUpdates(std::vector<terminals::DeviceRecord>& records,
                        const RuntimeSyncResponse& response) {
  for (terminals::DeviceRecord& record : records) {
    const std::string& id = record.device_id;
    // Taken before the name checks, whose continue would otherwise skip it for a device without a
    // new name. An id that is present with false clears the flag, and a missing id leaves it as it
    // was.
    if (auto requested = response.vnc_requests.find(id); requested != response.vnc_requests.end()) {
      record.vnc_requested = requested->second;
    }
    auto named = response.names.find(id);
    if (named == response.names.end()) continue;
    const std::string_view name = text::trim(named->second);
    // A blank answer must not wipe the name the device has.
    if (name.empty()) continue;
    auto at = response.name_updated_at.find(id);
    // A name without a time counts as dated 0: it loses to an unsent local name with a positive
    // stamp but still replaces a clean one.
    const std::int64_t updatedAt = at == response.name_updated_at.end() ? 0 : at->second;
    // Only a strictly older answer loses. Against an unsent name dated 5000, 4000 is skipped and
    // 5000 is taken; a clean name gives way whatever the times are.
    if (record.name_dirty && updatedAt < record.name_updated_at_ms) continue;
    record.name = std::string(name);
    record.name_updated_at_ms = updatedAt;
    record.name_dirty = false;
  }
}

// Trims before it cuts, so blanks around the body do not use up the bound. An empty body leaves
// just the status and the colon.
std::string httpFailureText(int status, std::string_view body) {
  std::string_view quoted = text::trim(body);
  if (quoted.size() > kMaxQuotedBody) {
    // end is the index of the first byte left out, which exists because the text is longer than
    // the bound. With 1999 one-byte characters followed by a two-byte one, index 2000 is a
    // continuation byte, so end drops to 1999 and the split character goes whole.
    std::size_t end = kMaxQuotedBody;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(quoted[end]) & 0xC0) == 0x80) --end;
    quoted = quoted.substr(0, end);
  }
  return "HTTP " + std::to_string(status) + ": " + std::string(quoted);
}

}  // namespace scanlume::runtime
