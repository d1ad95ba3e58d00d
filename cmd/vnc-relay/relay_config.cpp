/*
 * Turns the connector's edge status reply into a RelayConfig, and that into the WebSocket URLs the
 * relay dials. loadRelayConfig fetches and parses the reply, and relayConfigFrom fills in the
 * default control path and refuses a reply with empty settings. controlURL and sessionURL both
 * start from websocketBase, which checks the port and keeps just the host and port, then add their
 * path and credentialQuery. Since both URLs carry the token, errors that may quote them need
 * redactSecrets before they are shown.
 */
#include "cmd/vnc-relay/relay_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/log/redact.h"
#include "internal/text/text.h"
#include "internal/url/form.h"
#include "internal/websocket/websocket.h"

namespace scanlume::vncrelay {
namespace {

// The port as written after the host of an absolute URL ("" when none): digits naming a port
// from 1 to 65535, or nothing. The URL parser takes other text there for a path, and reads
// digits past 65535 modulo 65536, so a central URL with such a port would dial another one.
Result<void> checkPort(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view authority = url.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  authority.remove_prefix(std::min(authority.size(), authority.rfind('@') + 1));
  // An IPv6 host has colons of its own, so its end is the bracket: "[::1]:x1" leaves ":x1". With
  // no colon at all, the min below turns npos into the full length and the port is empty.
  const std::size_t hostEnd =
      authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  const std::string_view port = authority.substr(std::min(authority.size(), hostEnd));
  if (port.empty() || port == ":") return {};  // an empty port means the scheme's own
  const std::string_view digits = port.substr(1);
  int number = 0;
  // Text such as "80x" stops the parse early and is caught by the end check; 99999 fits an int and
  // is caught by the range.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!port.starts_with(':') || error != std::errc() || end != digits.data() + digits.size() ||
      number < 1 || number > 65535) {
    return fail(fmt::format("invalid port \"{}\" after host", port), ErrorKind::invalidInput);
  }
  return {};
}

// "ws://host:port" or "wss://host:port" of the central URL; its path is dropped.
Result<std::string> websocketBase(const RelayConfig& config) {
  auto parsed = boost::urls::parse_uri_reference(config.CentralURL);
  if (!parsed) return fail("parse central url: " + parsed.error().message());
  if (auto port = checkPort(config.CentralURL); !port) {
    return fail(port.error().wrap("parse central url"));
  }
  // The parser keeps the scheme's case as written, so "HTTPS" must be lowered to match; every
  // scheme but https gives ws.
  const bool secure = text::toLower(parsed->scheme()) == "https";
  return std::string(secure ? "wss://" : "ws://") + std::string(parsed->encoded_host_and_port());
}

std::string credentialQuery(const RelayConfig& config) {
  return "?connector_id=" + url::queryEscape(config.ConnectorID) +
         "&relay_token=" + url::queryEscape(config.Token) +
         "&version=" + std::string(websocket::kRelayVersion);
}

}  // namespace

std::string textOf(const json::Value* value) {
  return json::defaultText(value, json::NumberForm::float64);
}

Result<RelayConfig> relayConfigFrom(const json::Value& reply) {
  RelayConfig config;
  config.CentralURL = textOf(reply.find("central_url"));
  while (config.CentralURL.ends_with('/')) config.CentralURL.pop_back();
  config.ConnectorID = textOf(reply.find("connector_id"));
  config.Token = textOf(reply.find("vnc_relay_token"));
  config.ControlPath = textOf(reply.find("vnc_relay_control_path"));
  // textOf gives "<nil>" for an absent key or null, so that text has to be tested for besides the
  // empty string.
  if (config.ControlPath.empty() || config.ControlPath == "<nil>") {
    config.ControlPath = kDefaultControlPath;
  }
  if (config.CentralURL.empty() || config.ConnectorID.empty() || config.Token.empty() ||
      config.Token.find("<nil>") != std::string::npos) {
    return fail(std::string(kNotConfigured));
  }
  return config;
}

Result<RelayConfig> loadRelayConfig(httpclient::Client& client, const std::string& edgeStatusURL) {
  httpclient::Request request;
  request.url = edgeStatusURL;
  auto response = client.send(request);
  if (!response) return fail(response.error());
  auto reply = json::parse(response->body, {.ignoreTrailingData = true});
  if (!reply) return fail(reply.error());
  // A null reply is read as an object without keys, so it ends as kNotConfigured and not as a type
  // error.
  if (reply->isNull()) return relayConfigFrom(json::Value::object());
  if (!reply->isObject()) return fail("edge status: the reply is not a JSON object");
  return relayConfigFrom(*reply);
}

Result<std::string> controlURL(const RelayConfig& config) {
  auto base = websocketBase(config);
  if (!base) return base;
  return *base + config.ControlPath + credentialQuery(config) + "&os=windows&arch=amd64";
}

Result<std::string> sessionURL(const RelayConfig& config, std::string_view sessionId) {
  auto base = websocketBase(config);
  if (!base) return base;
  // Escaped as one path segment, so an id such as "a/b" becomes "a%2Fb" and cannot add a path
  // level.
  return *base + std::string(kSessionPath) + url::pathSegmentEscape(sessionId) +
         credentialQuery(config);
}

std::string redactSecrets(std::string_view text, const RelayConfig& config) {
  return log::redactSecret(text, config.Token);
}

}  // namespace scanlume::vncrelay
