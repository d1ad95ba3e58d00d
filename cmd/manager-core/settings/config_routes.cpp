#include <array>
#include <utility>

#include "cmd/manager-core/settings/routes.h"
#include "cmd/manager-core/shared/config_view.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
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

void handleConfig(const SettingsContext& context, httpserver::Request& request,
                  httpserver::ResponseWriter& w) {
  auto loaded = context.config->load();
  if (!loaded) return writeError(w, 500, loaded.error().message);
  RuntimeConfig config = std::move(*loaded);
  // Even a GET makes sure the installation has its identity; without one it goes on as read.
  (void)context.config->ensureIdentity(config);
  if (request.method == "GET") return writeJSON(w, 200, configView(config));
  if (request.method != "POST") return methodNotAllowed(w);

  auto body = decodeJSONBody(request);
  if (!body) return writeError(w, 400, body.error().message);
  if (body->isObject()) {
    applySettings(body->asObject(), config);
  } else if (!body->isNull()) {
    return writeError(w, 400, "request body is not a JSON object");
  }
  if (auto saved = context.config->save(config); !saved) {
    return writeError(w, 500, saved.error().message);
  }
  replyThenRestartConnector(context.restartConnector, w, 200, configView(config));
}

}  // namespace

void registerConfigRoutes(httpserver::Router& router, SettingsContext context) {
  registerContextRoutes(router, std::move(context), {{"/api/config", handleConfig}});
}

}  // namespace scanlume::managercore
