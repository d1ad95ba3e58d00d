/*
 * Assembles JSON status replies from a configuration and optional provider callbacks in the
 * runtime state. runtimeStatus loads the configuration once and hands the same copy to the parts
 * that need it, so they agree with each other. A missing provider gives a placeholder or an empty
 * value, so the top-level keys stay the same whatever is plugged in. edgeStatus works from a
 * configuration its caller passes in and consults no provider.
 */
#include "cmd/connector/runtime/status.h"

#include <utility>

#include "cmd/connector/runtime/local_urls.h"
#include "cmd/connector/runtime/source_configured.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/runtimecfg/store.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

json::Value textList(const std::vector<std::string>& texts) {
  json::Array list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return json::Value(std::move(list));
}

// Without a provider the placeholder still names the catalog's path, so a reader finds phase
// "unavailable" and ready false rather than a missing part.
json::Value catalogPart(const RuntimeState& state, const std::filesystem::path& dataDir) {
  if (state.catalogStatus) return state.catalogStatus();
  return json::Value::object({{"path", runtimecfg::HTTPCatalogPath(dataDir).string()},
                              {"phase", "unavailable"},
                              {"ready", false}});
}

// Three outcomes: no provider gives "available" false alone, a failed call adds the error text,
// and a successful call passes the provider's own value through unchanged.
json::Value dataHubPart(const RuntimeState& state) {
  if (!state.dataHubStatus) return json::Value::object({{"available", false}});
  auto status = state.dataHubStatus();
  if (!status) {
    return json::Value::object({{"available", false}, {"error", status.error().message}});
  }
  return std::move(*status);
}

// The registry's records go out with their tokens blanked: a token is a terminal's password.
json::Value devicesPart(const RuntimeState& state) {
  json::Array devices;
  if (state.onlineDevices) devices = state.onlineDevices();
  for (json::Value& device : devices) {
    // The key stays, with an empty text; entries that are not objects have no members to blank and
    // pass through.
    if (device.isObject()) device.asObject().set("token", "");
  }
  return json::Value(std::move(devices));
}

// Blanks go first, then trailing slashes, so " host// " gives "host" and a text of slashes alone
// gives an empty one. In the other order a blank after the last slash would stop the loop at once.
std::string centralURL(std::string_view serverURL) {
  std::string_view url = text::trim(serverURL);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

json::Value gatewayStatus(const runtimecfg::RuntimeConfig& config, const GatewayStats& stats,
                          const std::vector<std::string>& localURLs) {
  return json::Value::object({{"enabled", true},
                              {"central_url", centralURL(config.server_url)},
                              {"requests", stats.requests},
                              {"last_request_at", stats.lastRequestAt},
                              {"last_path", stats.lastPath},
                              {"last_remote_ip", stats.lastRemoteIP},
                              {"last_status", stats.lastStatus},
                              {"last_error", stats.lastError},
                              {"version", kVersion},
                              {"local_urls", textList(localURLs)}});
}

// context.state and context.config are dereferenced unchecked, so both must be set.
json::Value runtimeStatus(const RuntimeContext& context) {
  const RuntimeState& state = *context.state;
  auto loaded = context.config->load();
  const runtimecfg::RuntimeConfig config =
      loaded ? std::move(*loaded) : runtimecfg::DefaultConfig();
  // The move above took the value of a successful load only, so after a failed one error() is
  // still intact here.
  const std::string loadError = loaded ? std::string() : loaded.error().message;
  const std::vector<std::string> urls = localURLs(context.port);
  const runtimecfg::BundlePayload& payload = config.bundle.payload;
  const GatewayStats stats = state.gatewayStats ? state.gatewayStats() : GatewayStats{};

  // Keys in ascending order, as every reply built as a map.
  return json::Value::object({{"catalog", catalogPart(state, context.dataDir)},
                              {"connection_mode", runtimecfg::SourceConnectionMode(config)},
                              {"data_hub", dataHubPart(state)},
                              {"devices", devicesPart(state)},
                              {"error", loadError},
                              {"local_urls", textList(urls)},
                              {"ok", true},
                              {"source_configured", sourceConfigured(config)},
                              {"store_id", payload.store_id},
                              {"store_name", payload.store_name},
                              {"version", kVersion},
                              {"wince_gateway", gatewayStatus(config, stats, urls)}});
}

json::Value edgeStatus(const runtimecfg::RuntimeConfig& config) {
  const runtimecfg::BundlePayload& payload = config.bundle.payload;
  // The server address goes out as stored, without the trimming and slash removal that
  // gatewayStatus applies to the same field.
  return json::Value::object({{"central_url", config.server_url},
                              {"connector_id", payload.connector_id},
                              {"ok", true},
                              {"version", kVersion},
                              {"vnc_relay_control_path", payload.vnc_relay_control_path},
                              {"vnc_relay_token", payload.vnc_relay_token}});
}

}  // namespace scanlume::runtime
