/*
 * Answers /api/status with one JSON object that joins the connector's report, the relay's state,
 * the data hub's status, adb and the stored configuration. handleStatus loads the configuration
 * for each request, asks the connector, then passes both to connectorView, which shapes the
 * connector part. A connector or relay that is down still gives a 200 reply, while a configuration
 * that fails to load gives 500 before either is asked.
 */
#include <chrono>

#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "cmd/manager-core/status/status.h"
#include "internal/clock/unix_time.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::managercore {

namespace {

json::Value textList(const std::vector<std::string>& texts) {
  json::Array list;
  for (const std::string& text : texts) list.emplace_back(text);
  return json::Value(std::move(list));
}

// Takes the runtime by value so that its JSON parts can be moved into the reply; for a connector
// that is down they stay null.
json::Value connectorView(const StatusContext& context, const runtimecfg::RuntimeConfig& config,
                          ConnectorRuntime runtime) {
  // Without addresses from the connector the core's own list stands in, so local_urls and
  // device_server_url are filled while the connector is down.
  const std::vector<std::string> localURLs =
      runtime.localURLs.empty() ? connectorURLs() : runtime.localURLs;
  const std::int64_t now = clock::unixSeconds(*context.clock);
  const bool up = runtime.reachable;
  // The sync age is clamped at 0: a last_sync_at 600 seconds ahead of the clock would otherwise
  // show as -600.
  return mapObject({
      {"state", up ? "green" : "red"},
      {"label", up ? "Локальный Connector работает" : "Локальный Connector не запущен"},
      {"reachable", up},
      {"connector_version",
       text::trim(runtime.version).empty() ? std::string(kVersion) : runtime.version},
      {"central_url", config.server_url},
      {"device_server_url", deviceServerURL(localURLs)},
      {"store_name", storeName(context.dataDir, config)},
      {"store_logo_url", storeLogoURL(config)},
      {"last_sync_at", config.last_sync_at},
      {"last_sync_age_sec", std::max<std::int64_t>(0, now - config.last_sync_at)},
      {"connection_mode", runtimecfg::SourceConnectionMode(config)},
      {"local_source_configured", localSourceConfigured(config)},
      {"local_source_credentials_configured", localSourceCredentialsConfigured(config)},
      {"local_urls", textList(localURLs)},
      {"devices", std::move(runtime.devices)},
      {"devices_error", runtime.error},
      {"installation_id", config.installation_id},
      {"connector_id", config.bundle.payload.connector_id},
      {"catalog", std::move(runtime.catalog)},
      {"wince_gateway", std::move(runtime.winceGateway)},
  });
}

void handleStatus(const StatusContext& context, httpserver::Request&,
                  httpserver::ResponseWriter& w) {
  auto loaded = context.config->load();
  if (!loaded) return writeError(w, 500, loaded.error().message);
  runtimecfg::RuntimeConfig config = std::move(*loaded);
  // Every status makes sure the installation has its identity (which leaves config.json alone
  // when that changes nothing).
  (void)context.config->ensureIdentity(config);
  // The connector is asked before the relay, one after the other, so with the default limits the
  // two can hold the reply for about 900 + 450 = 1350 ms.
  ConnectorRuntime runtime = connectorRuntimeStatus(context);
  // Read before the runtime is moved into connectorView below.
  const bool up = runtime.reachable;
  writeJSON(w, 200,
            mapObject({
                {"ok", true},
                {"version", std::string(kVersion)},
                {"service", up ? "работает" : "не работает"},
                {"adb_ok", adbWorks(context.android, config.adb_path)},
                {"adb_path", config.adb_path},
                {"relay", mapObject({{"state", mapObject(relayStatus(context))}})},
                {"data_hub", dataHubStatus(*context.dataHub)},
                {"connector", connectorView(context, config, std::move(runtime))},
            }));
}

}  // namespace

void registerStatusRoutes(httpserver::Router& router, StatusContext context) {
  registerContextRoutes(router, std::move(context), {{"/api/status", handleStatus}});
}

}  // namespace scanlume::managercore
