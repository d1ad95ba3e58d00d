/*
 * Gives the core its configuration by two ways that follow one pattern: try the store directly,
 * and on failure ask the connector over loopback HTTP. The direct error is kept through the second
 * attempt, so the final message can name it. A connector that fails adds its own error to the
 * text, while one that answers without confirming leaves only the direct one.
 */
#include "cmd/manager-core/shared/config_access.h"

#include <fmt/format.h>

#include "cmd/manager-core/shared/service_calls.h"
#include "internal/runtimecfg/identity.h"

namespace scanlume::managercore {

namespace {

// `ok` starts as false, so a reply that lacks it counts as not confirmed.
struct ConfigReply {
  bool ok = false;
  runtimecfg::RuntimeConfig config;

  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &ConfigReply::ok),
                        json::field("config", &ConfigReply::config));
  }
};

// The connector's reply to a configuration route, decoded; a reply that does not decode counts
// as the connector's failure.
Result<ConfigReply> askConnector(httpclient::Client& client, std::string method, std::string url,
                                 std::optional<json::Value> body = std::nullopt) {
  // An error status of the connector fails here too, with the reply's "detail" as the message,
  // such as "disk full".
  auto reply = callJSON(
      client, {.method = std::move(method), .url = std::move(url), .body = std::move(body)});
  if (!reply) return std::unexpected(reply.error());
  return json::decode<ConfigReply>(*reply);
}

}  // namespace

// The client is kept by reference and must outlive this object; the folder and the address are
// copies.
ConfigAccess::ConfigAccess(const std::filesystem::path& dataDir, httpclient::Client& client,
                           std::string connectorURL, clock::Clock& clock)
    : dataDir_(dataDir),
      store_(dataDir, clock),
      client_(client),
      connectorURL_(std::move(connectorURL)) {}

Result<runtimecfg::RuntimeConfig> ConfigAccess::load() const {
  auto direct = store_.load();
  if (direct) return direct;
  auto reply = askConnector(client_, "GET", connectorURL_ + "/api/internal/config/get");
  if (!reply) {
    return fail(
        fmt::format("не удалось прочитать настройки напрямую ({}) и через службу Connector ({})",
                    direct.error().message, reply.error().message));
  }
  if (!reply->ok) {
    return fail(fmt::format("служба Connector не подтвердила чтение настроек; прямая ошибка: {}",
                            direct.error().message));
  }
  return std::move(reply->config);
}

Result<void> ConfigAccess::save(const runtimecfg::RuntimeConfig& base,
                                const runtimecfg::RuntimeConfig& changed) const {
  // The direct save has already run when saveOrAskConnector is entered; that method only judges
  // its result.
  return saveOrAskConnector(store_.saveChanges(base, changed), changed);
}

Result<void> ConfigAccess::saveOrAskConnector(Result<void> direct,
                                              const runtimecfg::RuntimeConfig& config) const {
  if (direct) return {};
  json::Object body;
  body.append("config", json::encode(config));
  auto reply = askConnector(client_, "POST", connectorURL_ + "/api/internal/config/save",
                            json::Value(std::move(body)));
  if (!reply) {
    return fail(
        fmt::format("не удалось сохранить настройки напрямую ({}) и через службу Connector ({})",
                    direct.error().message, reply.error().message));
  }
  // Only the confirmation counts here; a configuration in the reply is not taken over.
  if (!reply->ok) {
    return fail(
        fmt::format("служба Connector не подтвердила сохранение настроек; прямая ошибка: {}",
                    direct.error().message));
  }
  return {};
}

Result<void> ConfigAccess::ensureIdentity(runtimecfg::RuntimeConfig& config) const {
  // Copied before EnsureIdentity changes `config` in place. It is the base that save compares
  // with: taken afterwards, it would equal the result and the new ids would not be seen as a
  // change.
  const runtimecfg::RuntimeConfig loaded = config;
  auto direct = runtimecfg::EnsureIdentity(config, dataDir_);
  // A failing save has its own fallback to the connector, so the ensure-identity route is asked
  // only when the identity could not be made here.
  if (direct) return save(loaded, config);
  auto reply =
      askConnector(client_, "POST", connectorURL_ + "/api/internal/config/ensure-identity");
  if (!reply) {
    return fail(fmt::format(
        "не удалось создать идентификатор Manager напрямую ({}) и через службу Connector ({})",
        direct.error().message, reply.error().message));
  }
  // Both ids are required: a reply with installation_id "i-1" and no machine_id is refused, and
  // its configuration is not taken over.
  if (reply->ok && !reply->config.installation_id.empty() && !reply->config.machine_id.empty()) {
    config = std::move(reply->config);
    return {};
  }
  return fail(fmt::format("служба Connector не вернула идентификатор Manager; прямая ошибка: {}",
                          direct.error().message));
}

}  // namespace scanlume::managercore
