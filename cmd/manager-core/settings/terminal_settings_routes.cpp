/*
 * Answers the three routes about the terminals: their VNC settings, the renaming of one, and the
 * test of the data source. The first is answered from the stored configuration alone; the other
 * two send a POST on, to the central service or to the local connector, and pass the answer back.
 * A handler returns as soon as a step fails, with an error reply whose status tells which side
 * failed. Answers passed on must be JSON objects, and their keys are sorted before they are
 * written.
 */
#include "cmd/manager-core/settings/routes.h"
#include "cmd/manager-core/shared/central_manager.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "internal/crypto/crypto.h"
#include "internal/log/log.h"
#include "internal/settings/settings.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

// The terminals' VNC password when the store settings give none.
inline constexpr settings::Setting kDefaultVNCPassword{"SCANLUME_DEFAULT_VNC_PASSWORD", "4817"};
inline constexpr std::int64_t kDefaultVNCPort = 5900;
// Largest reply of the connector's source test that is read.
inline constexpr std::size_t kSourceTestReplyLimit = 1024 * 1024;

// Only strings decode into these fields: a device_id of 1 is answered with 400. A missing
// device_type stays empty and is sent on that way, and fields not named here are ignored.
struct RenameRequest {
  std::string device_id;
  std::string device_type;
  std::string name;

  static constexpr auto jsonFields() {
    return json::fields(json::field("device_id", &RenameRequest::device_id),
                        json::field("device_type", &RenameRequest::device_type),
                        json::field("name", &RenameRequest::name));
  }
};

// The setting may be a number or text, so it is printed first and then parsed: 5901, "5901" and
// 5.9e3 all take the same way. A missing setting, one that is no decimal number ("59o1") or one
// outside 1 to 65535 (0, 70000) gives 5900.
std::int64_t vncPort(const json::Value* setting) {
  const std::string printed = printedText(setting);
  if (!hasPrintedValue(printed)) return kDefaultVNCPort;
  const auto port = parseDecimal(printed);
  if (!port || *port < 1 || *port > 65535) return kDefaultVNCPort;
  return *port;
}

void handleDeviceConfig(const SettingsContext& context, httpserver::Request&,
                        httpserver::ResponseWriter& w) {
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  const auto& payload = config->bundle.payload;
  // Stands in when the bundle has no settings, so that both lookups below find nothing and the
  // defaults apply. It must live as long as the reference that may be bound to it.
  const json::Object noSettings;
  const json::Object& settings = payload.settings ? *payload.settings : noSettings;

  std::string password = printedText(settings.find("vnc_password"));
  if (!hasPrintedValue(password)) password = kDefaultVNCPassword.value();
  const std::int64_t port = vncPort(settings.find("vnc_port"));
  json::Object reply;
  reply.append("ok", true);
  reply.append("store_id", payload.store_id);
  reply.append("store_name", payload.store_name);
  reply.append("vnc_password", password);
  reply.append("vnc_port", port);
  // The password and the port are hashed with nothing between them: "2468" and 5900 give the hash
  // of "24685900". The store's id and name stay out, so a change of those alone leaves the hash as
  // it was.
  reply.append("config_sha256", crypto::sha256Hex(password + std::to_string(port)));
  writeJSON(w, 200, json::Value(std::move(reply)));
}

void handleDeviceRename(const SettingsContext& context, httpserver::Request& request,
                        httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  auto body = decodeJSONBody(request);
  if (!body) return writeError(w, 400, body.error().message);
  RenameRequest rename;
  if (auto decoded = json::decodeInto(*body, rename); !decoded) {
    return writeError(w, 400, decoded.error().message);
  }
  // Trimmed before the check, so a name of blanks counts as missing, and the trimmed texts are
  // what the central service gets. An empty device_type is let through.
  const std::string deviceID(text::trim(rename.device_id));
  const std::string deviceType(text::trim(rename.device_type));
  const std::string name(text::trim(rename.name));
  if (deviceID.empty() || name.empty()) return writeError(w, 400, "device_id_and_name_required");

  // May fill in the installation's identity and save the configuration, which is why the loaded
  // copy is not const. It comes after the checks of the request, so a refused request changes
  // nothing.
  auto url = centralManagerURL(*context.config, *config, "/api/connector/manager/device/rename");
  if (!url) return writeError(w, 401, url.error().message);
  // The address is left out of the log line because its query carries the manager token.
  log::line("device rename request: device_id={} device_type={} name={}", log::q(deviceID),
            log::q(deviceType), log::q(name));
  auto reply = callJSON(
      *context.outbound,
      {.method = "POST",
       .url = *url,
       .body = mapObject({{"device_id", deviceID}, {"device_type", deviceType}, {"name", name}})});
  if (!reply) return writeError(w, 502, reply.error().message);
  if (!reply->isObject()) return writeError(w, 502, "central service reply is not a JSON object");
  // A reply can deny the rename in spite of a good status. Only a boolean false counts:
  // {"renamed":1}, which has no "ok", is passed on with 200.
  if (const json::Value* ok = reply->find("ok"); ok && ok->isBool() && !ok->asBool()) {
    return writeError(w, 502, "device_rename_failed");
  }
  json::sortKeys(*reply);
  writeJSON(w, 200, *reply);
}

void handleSourceTest(const SettingsContext& context, httpserver::Request& request,
                      httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  httpclient::Request test;
  test.method = "POST";
  test.url = context.connectorURL + "/api/internal/source-test";
  // A reply with an error status is still a response here and is handled below; only a call that
  // brings no response ends in 503.
  auto response = sendReadingAtMost(*context.outbound, test, kSourceTestReplyLimit);
  if (!response) {
    return writeError(w, 503, "локальный Connector недоступен: " + response.error().message);
  }
  auto body = json::parse(response->body, {.ignoreTrailingData = true});
  if (!body) return writeError(w, 502, body.error().message);
  if (!body->isObject()) return writeError(w, 502, "connector reply is not a JSON object");
  if (response->ok()) {
    json::sortKeys(*body);
    return writeJSON(w, 200, *body);
  }
  // The connector's own status is kept, with its "detail" as the error text. A 500 with "{}" stays
  // a 500 and gets the fixed text.
  const std::string detail = printedText(body->find("detail"));
  writeError(w, response->status, hasPrintedValue(detail) ? detail : "источник данных недоступен");
}

}  // namespace

void registerTerminalSettingsRoutes(httpserver::Router& router, SettingsContext context) {
  // The table pairs paths with handlers and names no methods, so the handlers that take only POST
  // check that themselves.
  registerContextRoutes(router, std::move(context),
                        {{"/api/device-config", handleDeviceConfig},
                         {"/api/device/rename-network", handleDeviceRename},
                         {"/api/source/test", handleSourceTest}});
}

}  // namespace scanlume::managercore
