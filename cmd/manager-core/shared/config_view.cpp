/*
 * Builds the JSON picture of a runtime configuration and compares connection modes. The connection
 * mode and the configuration name come from runtimecfg, which resolves them from the whole record,
 * while the other settings are copied from their fields. A resolved value that is not empty also
 * sets its "locked" flag, so value and flag cannot disagree.
 */
#include "cmd/manager-core/shared/config_view.h"

#include "cmd/manager-core/shared/replies.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::managercore {

using runtimecfg::RuntimeConfig;

json::Value configView(const RuntimeConfig& config) {
  const std::string mode = runtimecfg::SourceConnectionMode(config);
  const std::string configuration = runtimecfg::SourceConfiguration(config);
  // The listing order here is free, because mapObject sorts by key: "adb_path" comes out first and
  // "ws_username" last.
  return mapObject({
      {"ok", true},
      {"version", std::string(kVersion)},
      {"server_url", config.server_url},
      {"corvel_delivery_url", config.corvel_delivery_url},
      {"installation_id", config.installation_id},
      {"machine_id", config.machine_id},
      {"hostname", config.hostname},
      {"adb_path", config.adb_path},
      {"device_name", config.device_name},
      {"defaults_version", config.defaults_version},
      {"source_updated_at_ms", config.source_updated_at_ms},
      {"source_revision", config.source_revision},
      {"source_dirty", config.source_dirty},
      {"source_owner", config.source_owner},
      {"connection_mode", mode},
      {"connection_mode_locked", !mode.empty()},
      {"configuration", configuration},
      {"configuration_locked", !configuration.empty()},
      {"pg_host", config.pg_host},
      {"pg_port", config.pg_port},
      {"pg_database", config.pg_database},
      {"pg_user", config.pg_user},
      {"pg_password_set", !config.pg_password.empty()},
      {"ws_base_url", config.ws_base_url},
      {"ws_username", config.ws_username},
      {"ws_password_set", !config.ws_password.empty()},
  });
}

bool sameConnectionMode(std::string_view a, std::string_view b) {
  const std::string left = text::toLower(text::trim(a));
  const std::string right = text::toLower(text::trim(b));
  // Two blank modes are equal here, before the HTTP test is asked.
  if (left == right) return true;
  // " WS " and "http" still differ as cleaned text but both count as HTTP, so they match; "pg"
  // against "ws" does not.
  return runtimecfg::IsHTTPMode(left) && runtimecfg::IsHTTPMode(right);
}

}  // namespace scanlume::managercore
