#include "cmd/manager-core/settings/routes.h"
#include "cmd/manager-core/shared/config_view.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "cmd/manager-core/shared/setting_table.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using runtimecfg::RuntimeConfig;

// A key that is absent or null leaves its setting as it is; an empty text empties it.
// The price types are the source's, set by the source routes.
void applySettings(const json::Object& body, RuntimeConfig& config) {
  for (const TextSetting& setting : kTextSettings) {
    if (setting.group == SettingGroup::priceType) continue;
    const json::Value* value = body.find(setting.key);
    if (value == nullptr || value->isNull()) continue;
    config.*setting.member = printedText(value);
  }
  if (auto port = portValue(body.find(kPortKey), PortText::asItStands)) config.pg_port = *port;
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
  const RuntimeConfig base = config;
  if (body->isObject()) {
    applySettings(body->asObject(), config);
  } else if (!body->isNull()) {
    return writeError(w, 400, "request body is not a JSON object");
  }
  if (auto saved = context.config->save(base, config); !saved) {
    return writeError(w, 500, saved.error().message);
  }
  replyThenRestartConnector(context.restartConnector, w, 200, configView(config));
}

}  // namespace

void registerConfigRoutes(httpserver::Router& router, SettingsContext context) {
  registerContextRoutes(router, std::move(context), {{"/api/config", handleConfig}});
}

}  // namespace scanlume::managercore
