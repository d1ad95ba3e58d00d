#include <array>
#include <utility>

#include "cmd/manager-core/front/routes.h"
#include "cmd/manager-core/shared/config_view.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using runtimecfg::RuntimeConfig;

// The text settings POST /api/config takes, in the order it applies them.
constexpr std::array<std::pair<std::string_view, std::string RuntimeConfig::*>, 12> kTextSettings =
    {{{"adb_path", &RuntimeConfig::adb_path},
      {"device_name", &RuntimeConfig::device_name},
      {"server_url", &RuntimeConfig::server_url},
      {"pg_host", &RuntimeConfig::pg_host},
      {"pg_database", &RuntimeConfig::pg_database},
      {"pg_user", &RuntimeConfig::pg_user},
      {"pg_password", &RuntimeConfig::pg_password},
      {"pg_product_sql", &RuntimeConfig::pg_product_sql},
      {"ws_base_url", &RuntimeConfig::ws_base_url},
      {"ws_username", &RuntimeConfig::ws_username},
      {"ws_password", &RuntimeConfig::ws_password},
      {"ws_endpoint_template", &RuntimeConfig::ws_endpoint_template}}};

// A key that is absent or null leaves its setting as it is; an empty text empties it.
void applySettings(const json::Object& body, RuntimeConfig& config) {
  for (const auto& [key, member] : kTextSettings) {
    const json::Value* value = body.find(key);
    if (value == nullptr || value->isNull()) continue;
    config.*member = printedText(value);
  }
  if (const json::Value* port = body.find("pg_port")) {
    const auto number = parseDecimal(json::defaultText(port, json::NumberForm::float64));
    if (number && *number > 0) config.pg_port = *number;
  }
}

void handleConfig(Core& core, httpserver::Request& request, httpserver::ResponseWriter& w) {
  auto loaded = core.config().load();
  if (!loaded) return writeError(w, 500, loaded.error().message);
  RuntimeConfig config = std::move(*loaded);
  // Even a GET makes sure the installation has its identity; without one it goes on as read.
  (void)core.config().ensureIdentity(config);
  if (request.method == "GET") return writeJSON(w, 200, configView(config));
  if (request.method != "POST") return methodNotAllowed(w);

  auto body = decodeJSONBody(request);
  if (!body) return writeError(w, 400, body.error().message);
  if (body->isObject()) {
    applySettings(body->asObject(), config);
  } else if (!body->isNull()) {
    return writeError(w, 400, "request body is not a JSON object");
  }
  if (auto saved = core.config().save(config); !saved) {
    return writeError(w, 500, saved.error().message);
  }
  replyThenRestartConnector(core, w, 200, configView(config));
}

}  // namespace

json::Value configView(const RuntimeConfig& config) {
  const std::string mode = runtimecfg::SourceConnectionMode(config);
  const std::string configuration = runtimecfg::SourceConfiguration(config);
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
  if (left == right) return true;
  return runtimecfg::IsHTTPMode(left) && runtimecfg::IsHTTPMode(right);
}

void registerConfigRoutes(httpserver::Router& router, Core& core) {
  router.handle("/api/config",
                [&core](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  handleConfig(core, request, w);
                });
}

}  // namespace scanlume::managercore
