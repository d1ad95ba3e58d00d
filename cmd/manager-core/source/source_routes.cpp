/*
 * Serves the routes that show, edit and first set up a store's data source, and keeps those
 * settings in step with the service that owns them. A source request loads the configuration
 * afresh, changes it in memory and saves it against an untouched copy of what was loaded. A GET
 * pulls the owner's copy, or pushes the local one if it is dirty; a POST saves the edit as dirty
 * and only then pushes it. Because of that order an edit outlives a failed push and goes out with
 * a later plain GET. A connector restart is handed over together with the reply, so that the reply
 * leaves first.
 */
#include "cmd/manager-core/source/source_routes.h"

#include <chrono>
#include <utility>

#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "cmd/manager-core/shared/setting_table.h"
#include "cmd/manager-core/source/source_exchange.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/deadline.h"
#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::managercore {

namespace {

using runtimecfg::RuntimeConfig;

// Bounds the one step of an edit that waits on the catalog; it runs before the push and the reply,
// so its time is added to both.
constexpr auto kPriceSlotsSaveLimit = std::chrono::seconds(5);
constexpr std::string_view kConflictMessage =
    "Настройки источника уже изменены на сервере. Локальная версия сохранена как черновик; "
    "перечитайте серверные настройки перед повторным сохранением.";
constexpr std::string_view kSavedEverywhere =
    "Реквизиты сохранены локально и на сервере; последнее изменение имеет приоритет";
constexpr std::string_view kSavedLocally =
    "Реквизиты сохранены локально; после восстановления связи Manager отправит их на сервер";

std::int64_t nowMillis(const SourceContext& context) {
  return clock::unixMillis(*context.clock);
}

// The page's edit: absent and null keys leave their settings as they are; an empty password
// keeps the stored one.
void applyEdit(const json::Object& body, RuntimeConfig& config) {
  for (const TextSetting& setting : kTextSettings) {
    // Settings of the general group cannot be changed by this edit; a body that names one has no
    // effect on it.
    if (setting.group == SettingGroup::general) continue;
    const json::Value* value = body.find(setting.key);
    if (setting.password) {
      if (std::string password = printedText(value); hasPrintedValue(password)) {
        config.*setting.member = std::move(password);
      }
    } else if (value != nullptr && !value->isNull()) {
      // A present empty text does overwrite: "pg_database":"" clears the database name, whereas an
      // empty password above changes nothing.
      config.*setting.member = printedText(value);
    }
  }
  // The text "6543" gives port 6543; when portValue yields nothing, the earlier port stands.
  if (auto port = portValue(body.find(kPortKey), PortText::trimmed)) config.pg_port = *port;
}

// Gives the page both sides of the conflict, for example current_revision 7 against local_revision
// 3. source_dirty can be a constant because editSource has set and saved the flag before it gets
// here.
json::Value conflictReply(std::int64_t ownerRevision, const RuntimeConfig& config) {
  return mapObject({{"ok", false},
                    {"code", "source_revision_conflict"},
                    {"error", std::string(kConflictMessage)},
                    {"current_revision", ownerRevision},
                    {"local_revision", config.source_revision},
                    {"source_dirty", true}});
}

void showSource(const SourceContext& context, httpserver::Request& request, RuntimeConfig& config,
                httpserver::ResponseWriter& w) {
  const RuntimeConfig loaded = config;
  SourceExchange exchange(context, config);
  // Starts as an empty object, not as nullopt, so a failed exchange still hands sourceView an
  // object rather than a null pointer.
  std::optional<json::Object> remote = json::Object();
  std::string warning;
  bool changed = false;

  // A refresh outranks the dirty flag: it pulls even when a local edit is waiting, and the owner's
  // copy then replaces that edit, whatever its revision.
  const bool refresh = text::trim(url::queryValue(request.rawQuery, "refresh").value_or("")) == "1";
  const bool push = !refresh && config.source_dirty;
  // The argument is the force flag. Unforced, the owner may refuse the push; here a refusal ends
  // up as a warning in a 200 reply, not as the 409 that editSource sends.
  auto reply = push ? exchange.push(false) : exchange.pull();
  if (!reply) {
    warning = reply.error().message;
  } else if (reply->ok) {
    if (refresh) {
      changed = applyRefreshedSource(config, *reply);
    } else {
      // Only a push can have been taken by the owner.
      if (!push) reply->applied = false;
      changed = applyPulledSource(config, *reply);
    }
    remote = reply->source;
  }

  bool saved = false;
  // The second condition saves even when no setting changed: a taken push moves the revision, say
  // from 3 to 4, and clears the dirty flag, and both must reach the disk. After a failed exchange
  // neither condition holds and the file is not touched.
  if (changed || (warning.empty() && remote)) {
    if (auto written = context.config->save(loaded, config); written) {
      saved = changed;
    } else {
      // A failed save becomes a warning as well, which also holds back the mirror and the restart
      // below.
      warning = written.error().message;
    }
  }
  // The second service gets the settings only once they are agreed with the owner and saved.
  if (warning.empty()) exchange.mirror();

  const json::Value view = mapObject({{"ok", true},
                                      {"source", sourceView(remote ? &*remote : nullptr, config)},
                                      {"connection_mode", runtimecfg::SourceConnectionMode(config)},
                                      {"source_revision", config.source_revision},
                                      {"central_sync", warning.empty()},
                                      {"sync_warning", warning}});
  if (saved) return replyThenRestartConnector(context.restartConnector, w, 200, view);
  writeJSON(w, 200, view);
}

void editSource(const SourceContext& context, httpserver::Request& request, RuntimeConfig& config,
                httpserver::ResponseWriter& w) {
  auto body = decodeJSONBody(request);
  if (!body) return writeError(w, 400, body.error().message);
  const RuntimeConfig loaded = config;
  // A JSON null body passes as an edit without keys: it is still stamped, saved and pushed. Other
  // values that are not objects are refused before anything is saved.
  if (body->isObject()) {
    applyEdit(body->asObject(), config);
  } else if (!body->isNull()) {
    return writeError(w, 400, "request body is not a JSON object");
  }
  // A local edit wins over the central copy, though a stamp stored under a clock that ran ahead
  // lies beyond now.
  config.source_updated_at_ms =
      clock::stampAfterUnixMillis(loaded.source_updated_at_ms, nowMillis(context));
  // Set before the save, so that the waiting edit is still known as such if the process ends
  // before the push.
  config.source_dirty = true;
  if (auto saved = context.config->save(loaded, config); !saved) {
    return writeError(w, 500, saved.error().message);
  }
  savePriceSlots(context, config, clock::Deadline(*context.clock, kPriceSlotsSaveLimit));

  // The connector is restarted once, after the reply: restarting it before the push could end
  // this process (under the supervisor) with the push and the reply unsent.
  SourceExchange exchange(context, config);
  auto reply = exchange.push(false);
  std::string warning;
  std::string_view message = kSavedLocally;
  bool synced = false;
  if (reply && reply->ok) {
    exchange.mirror();
    // The first save has already put the edit on disk, so the second is made against this copy and
    // not against the one first loaded.
    const RuntimeConfig edited = config;
    applyPulledSource(config, *reply);
    // A failure here does not undo the push: the reply says central_sync true and carries the
    // error as its warning.
    if (auto saved = context.config->save(edited, config); !saved) {
      warning = saved.error().message;
    }
    synced = true;
    message = kSavedEverywhere;
  } else if (!reply && reply.error().is(ErrorKind::conflict)) {
    // The edit is on disk even though the owner refused it, so the connector is restarted here too
    // and works with the draft.
    return replyThenRestartConnector(context.restartConnector, w, 409,
                                     conflictReply(exchange.ownerRevision(), config));
  } else if (!reply) {
    warning = reply.error().message;
  }
  replyThenRestartConnector(context.restartConnector, w, 200,
                            mapObject({{"ok", true},
                                       {"source", sourceView(nullptr, config)},
                                       {"message", std::string(message)},
                                       {"source_revision", config.source_revision},
                                       {"central_sync", synced},
                                       {"sync_warning", warning}}));
}

struct SourceBootstrapRequest {
  std::string owner;
  std::string configuration;
  std::string connection_mode;
  std::optional<json::Object> source;

  static constexpr auto jsonFields() {
    using R = SourceBootstrapRequest;
    return json::fields(
        json::field("owner", &R::owner), json::field("configuration", &R::configuration),
        json::field("connection_mode", &R::connection_mode), json::field("source", &R::source));
  }
};

// The connection settings of the requested mode: a present key whose text is not "<nil>" sets
// its setting, an empty text clearing it.
void takeBootstrapSettings(const json::Object& from, bool httpMode, RuntimeConfig& config) {
  // Settings of the other mode are passed over: with mode "ws" a pg_host in the source object is
  // ignored.
  for (const TextSetting& setting : connectionSettings(httpMode)) {
    const json::Value* value = from.find(setting.key);
    if (value == nullptr) continue;
    std::string printed = printedText(value);
    // Passwords get no special treatment here, unlike in applyEdit: an empty one clears the
    // setting.
    if (printed != "<nil>") config.*setting.member = std::move(printed);
  }
  if (httpMode) return;
  if (auto port = portValue(from.find(kPortKey), PortText::trimmed)) config.pg_port = *port;
}

}  // namespace

void handleSource(const SourceContext& context, httpserver::Request& request,
                  httpserver::ResponseWriter& w) {
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  if (request.method == "GET") return showSource(context, request, *config, w);
  if (request.method == "POST") return editSource(context, request, *config, w);
  methodNotAllowed(w);
}

// Sets the source up once, without calling the owner; the first exchange is left to a later GET of
// the source route.
void handleSourceBootstrap(const SourceContext& context, httpserver::Request& request,
                           httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  auto body = decodeJSONBodyAs<SourceBootstrapRequest>(request);
  if (!body) return writeError(w, 400, body.error().message);
  const std::string owner = text::toLower(text::trim(body->owner));
  if (owner != "delivery" && owner != "scanlume") return writeError(w, 400, "source_owner_invalid");
  const std::string configuration = text::toLower(text::trim(body->configuration));
  std::string mode = text::toLower(text::trim(body->connection_mode));
  // Folds the HTTP mode names into one, so "HTTP" is stored as "ws" and the checks below know just
  // two modes.
  if (runtimecfg::IsHTTPMode(mode)) mode = "ws";
  if (configuration.empty() || (mode != "pg" && mode != "ws")) {
    return writeError(w, 400, "source_configuration_or_mode_missing");
  }
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  const RuntimeConfig loaded = *config;
  // A repeated set-up changes nothing and is no error: it answers 200 with applied false. The body
  // is checked first, so a malformed one gets 400 even then.
  if (runtimecfg::HasSourceSettings(*config)) {
    return writeJSON(w, 200,
                     mapObject({{"ok", true},
                                {"applied", false},
                                {"reason", "common_source_already_initialized"},
                                {"source", sourceView(nullptr, *config)}}));
  }

  config->source_owner = owner;
  config->source_configuration = configuration;
  config->source_connection_mode = mode;
  // An earlier stamp is kept; only a missing or non-positive one is replaced by the present time.
  if (config->source_updated_at_ms < 1) config->source_updated_at_ms = nowMillis(context);
  // With the delivery service as owner the next plain GET pushes these settings to it; with the
  // other owner the copy counts as clean and that GET pulls instead.
  config->source_dirty = owner == "delivery";
  // Stands for an absent source object. It is a named variable because the reference below must
  // not outlive what it refers to.
  const json::Object noSettings;
  const json::Object& given = body->source ? *body->source : noSettings;
  takeBootstrapSettings(given, mode == "ws", *config);
  if (auto saved = context.config->save(loaded, *config); !saved) {
    return writeError(w, 500, saved.error().message);
  }
  replyThenRestartConnector(
      context.restartConnector, w, 200,
      mapObject({{"ok", true}, {"applied", true}, {"source", sourceView(nullptr, *config)}}));
}

// Handlers are bound by path alone, so each has to turn away the methods it does not serve.
void registerSourceRoutes(httpserver::Router& router, SourceContext context) {
  registerContextRoutes(router, std::move(context),
                        {{"/api/source", handleSource},
                         {"/api/source/bootstrap", handleSourceBootstrap},
                         {"/api/source/price-types", handlePriceTypes},
                         {"/api/delivery/integration-bootstrap", handleIntegrationBootstrap}});
}

}  // namespace scanlume::managercore
