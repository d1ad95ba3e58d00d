/*
 * Sends JSON calls to the local connector and the central service, taking addresses and
 * credentials from the manager core. Core and connector calls run inside one shared RestartWait; a
 * central call gathers its credentials through that wait, then is sent outside it. Both services'
 * replies are read up to the same cap, a status outside 2xx becomes an error with a kind, and a
 * good reply is decoded or dropped as the caller asks. The connector's own address is fixed at
 * construction, while everything read from the core is local to one call.
 */
#include "manager/shell/clients/clients.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "internal/httpclient/refusal.h"
#include "internal/json/json.h"
#include "internal/json/present_text.h"
#include "internal/runtimecfg/manager_token.h"
#include "internal/text/text.h"
#include "internal/url/base.h"
#include "internal/url/form.h"

namespace scanlume::manager {

namespace {

// Both services' replies are read up to here; the rest stays unread.
constexpr std::size_t kReplyCap = 8 * 1024 * 1024;

// The first of the keys whose value is present.
std::string firstPresent(const json::Value* object, std::initializer_list<std::string_view> keys) {
  // List order is priority: with {"connector_id", "id"}, "id" is consulted only when
  // "connector_id" yields an empty text. A null object makes each lookup null, so a status without
  // a connector section ends in an empty string.
  for (std::string_view key : keys) {
    std::string text = json::presentText(object ? object->find(key) : nullptr);
    if (!text.empty()) return text;
  }
  return {};
}

// Null when the status has no such member, so callers test the pointer before looking inside.
const json::Value* connectorSection(const json::Value& status) {
  return status.find("connector");
}

httpclient::Request jsonCall(std::string_view method, std::string url, const json::Value* body) {
  if (body) return httpclient::jsonRequest(std::string(method), std::move(url), *body);
  httpclient::Request request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

// The ignore case returns before parsing, so an empty 200 reply is a success there and a decode
// error otherwise.
Result<json::Value> successBody(const httpclient::Response& reply, ReplyBody wanted) {
  if (wanted == ReplyBody::ignore) return Result<json::Value>(std::in_place);
  return json::parse(reply.body);
}

// Encoding keeps each value inside its own parameter: the installation id "inst 1&2" travels as
// "inst+1%262", so its "&" starts no new one.
std::string credentialQuery(const ManagerCredentials& credentials) {
  return url::encodeQuery({{"connector_id", {credentials.connectorID}},
                           {"installation_id", {credentials.installationID}},
                           {"machine_id", {credentials.machineID}},
                           {"manager_token", {credentials.token}}});
}

// 502 gives unavailable, 404 gives none.
ErrorKind kindOfStatus(int status) {
  return status >= 500 ? ErrorKind::unavailable : ErrorKind::none;
}

// The central service's words for an installation it no longer knows, anywhere in its refusal.
bool namesDeletedInstallation(std::string_view refusal) {
  static constexpr std::array<std::string_view, 4> kGone = {"manager_not_authorized",
                                                            "manager_installation_not_found",
                                                            "store_not_found", "deleted_on_server"};
  // The search is case-sensitive over the lowered text, so the entries of kGone have to stay in
  // lower case.
  const std::string lower = text::toLower(refusal);
  return std::any_of(kGone.begin(), kGone.end(), [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

}  // namespace

// The core and the HTTP client are held by reference and must outlive this object. Trailing
// slashes go because connectorRequest joins address and path by plain concatenation, and the paths
// bring their own leading "/".
ServiceClients::ServiceClients(CoreClient& core, httpclient::Client& http, clock::Clock& clock,
                               std::string connectorURL)
    : core_(core),
      http_(http),
      restarts_(clock),
      connectorURL_(url::withoutTrailingSlashes(connectorURL)) {}

Result<json::Value> ServiceClients::coreRequest(std::string_view method, std::string_view path,
                                                const json::Value* body) {
  return restarts_.core(core_, method, path, body);
}

Result<json::Value> ServiceClients::coreStatus() {
  // Goes in as a read for the wait's resend rule. The device address, the central address and the
  // credentials all start from this call.
  return restarts_.call(Resend::read, [&] { return core_.status(); });
}

Result<std::string> ServiceClients::connectorDeviceServerURL() {
  auto status = coreStatus();
  if (!status) return std::unexpected(status.error());
  const json::Value* connector = connectorSection(*status);
  std::string address = url::withoutTrailingSlashes(
      json::defaultText(connector ? connector->find("device_server_url") : nullptr));
  // The literal text "<nil>" counts as no address, just like an empty one.
  if (address.empty() || address == "<nil>") return connectorURL_;
  return address;
}

Result<json::Value> ServiceClients::connectorRequest(std::string_view method, std::string_view path,
                                                     const json::Value* body, ReplyBody wanted) {
  // The resend rule follows from the method. The request is built inside the lambda because
  // sending consumes it, so each attempt gets a new one; `body` has to stay valid until the call
  // returns.
  auto reply = restarts_.call(resendFor(method), [&] {
    return httpclient::sendReadingAtMost(
        http_, jsonCall(method, connectorURL_ + std::string(path), body), kReplyCap);
  });
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok()) {
    return fail(fmt::format("local connector HTTP {}: {}", reply->status, text::trim(reply->body)),
                kindOfStatus(reply->status));
  }
  return successBody(*reply, wanted);
}

Result<std::string> ServiceClients::centralURL() {
  auto status = coreStatus();
  if (!status) return std::unexpected(status.error());
  const json::Value* connector = connectorSection(*status);
  const json::Value* central = connector ? connector->find("central_url") : nullptr;
  // A "central_url" that is not a string is treated as missing, and "server_url" is not tried
  // here, unlike in managerCredentials.
  std::string address = central && central->isString()
                            ? url::withoutTrailingSlashes(central->asString())
                            : std::string();
  if (address.empty()) return fail("центральный сервер не задан");
  return address;
}

Result<ManagerCredentials> ServiceClients::managerCredentials() {
  auto status = coreStatus();
  if (!status) return std::unexpected(status.error());
  const json::Value* connector = connectorSection(*status);
  ManagerCredentials credentials{
      .centralURL =
          url::withoutTrailingSlashes(firstPresent(connector, {"central_url", "server_url"})),
      .connectorID = firstPresent(connector, {"connector_id", "id"}),
      .token = firstPresent(connector, {"manager_read_token", "manager_token"}),
      .installationID = {},
      .machineID = {}};
  // Both checks come before the configuration call, so a missing address or id fails without a
  // second request to the core.
  if (credentials.centralURL.empty()) return fail("центральный сервер не задан");
  if (credentials.connectorID.empty()) {
    return fail("локальный Connector не передал connector_id; нажмите «Обновить» на главной");
  }
  // A token named by the status wins. The derived one is computed from the connector id, so this
  // step must follow the check that the id is not empty.
  if (credentials.token.empty()) {
    credentials.token = runtimecfg::derivedManagerToken(credentials.connectorID);
  }
  auto config = coreRequest("GET", "/api/config");
  if (!config) return std::unexpected(config.error());
  credentials.installationID = json::presentText(config->find("installation_id"));
  credentials.machineID = json::presentText(config->find("machine_id"));
  return credentials;
}

Result<json::Value> ServiceClients::centralRequest(std::string_view method, std::string_view path,
                                                   const json::Value* body, ReplyBody wanted) {
  // On failure nothing is sent to the central service, and the core's error is returned as it is.
  auto credentials = managerCredentials();
  if (!credentials) return std::unexpected(credentials.error());
  // "/ok" continues with "?", "/ok?since=5" with "&".
  const char separator = path.find('?') == std::string_view::npos ? '?' : '&';
  const std::string address =
      credentials->centralURL + std::string(path) + separator + credentialQuery(*credentials);
  auto reply = httpclient::sendReadingAtMost(http_, jsonCall(method, address, body), kReplyCap);
  if (!reply) return std::unexpected(reply.error());
  // A central refusal's text never names the status code.
  if (!reply->ok()) {
    std::string refusal = httpclient::readRefusal(reply->status, reply->body).text();
    // The wording outranks the status: a 500 whose text contains "store_not_found" is gone, not
    // unavailable. The kind has to be settled before the text is moved into the error.
    const ErrorKind kind =
        namesDeletedInstallation(refusal) ? ErrorKind::gone : kindOfStatus(reply->status);
    return fail(std::move(refusal), kind);
  }
  return successBody(*reply, wanted);
}

}  // namespace scanlume::manager
