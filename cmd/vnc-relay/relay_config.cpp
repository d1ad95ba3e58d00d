#include "cmd/vnc-relay/relay_config.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/log/redact.h"
#include "internal/text/text.h"
#include "internal/websocket/websocket.h"

namespace scanlume::vncrelay {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view text, std::string_view alsoKept, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c) || alsoKept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// "ws://host:port" or "wss://host:port" of the central URL; its path is dropped.
Result<std::string> websocketBase(const RelayConfig& config) {
  auto parsed = boost::urls::parse_uri_reference(config.CentralURL);
  if (!parsed) return fail("parse central url: " + parsed.error().message());
  const bool secure = text::toLower(parsed->scheme()) == "https";
  return std::string(secure ? "wss://" : "ws://") + std::string(parsed->encoded_host_and_port());
}

std::string credentialQuery(const RelayConfig& config) {
  return "?connector_id=" + queryEscape(config.ConnectorID) +
         "&relay_token=" + queryEscape(config.Token) +
         "&version=" + std::string(websocket::kRelayVersion);
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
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
  if (reply->isNull()) return relayConfigFrom(json::Value::object());
  if (!reply->isObject()) return fail("edge status: the reply is not a JSON object");
  return relayConfigFrom(*reply);
}

std::string queryEscape(std::string_view text) {
  return escape(text, "", true);
}

std::string pathSegmentEscape(std::string_view text) {
  return escape(text, ":@&=+$", false);
}

Result<std::string> controlURL(const RelayConfig& config) {
  auto base = websocketBase(config);
  if (!base) return base;
  return *base + config.ControlPath + credentialQuery(config) + "&os=windows&arch=amd64";
}

Result<std::string> sessionURL(const RelayConfig& config, std::string_view sessionId) {
  auto base = websocketBase(config);
  if (!base) return base;
  return *base + std::string(kSessionPath) + pathSegmentEscape(sessionId) + credentialQuery(config);
}

std::string redactSecrets(std::string_view text, const RelayConfig& config) {
  std::string out = log::redactURLsInText(text);
  replaceAll(out, config.Token, kRedacted);
  replaceAll(out, queryEscape(config.Token), kRedacted);
  return out;
}

}  // namespace scanlume::vncrelay
