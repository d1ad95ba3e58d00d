#pragma once

// The relay's settings, read from the connector before every control connection, and the
// WebSocket URLs made from them.

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/value.h"

namespace scanlume::httpclient {
class Client;
}

namespace scanlume::vncrelay {

inline constexpr std::string_view kDefaultControlPath = "/ws/vnc/relay/control";
inline constexpr std::string_view kSessionPath = "/ws/vnc/relay/session/";
inline constexpr std::string_view kNotConfigured = "relay is not configured";

struct RelayConfig {
  std::string CentralURL;  // every trailing "/" removed
  std::string ConnectorID;
  std::string Token;
  std::string ControlPath;
};

// A JSON value read as text: a string as it is, another value in its plain printed form, an
// absent key or null as "<nil>".
std::string textOf(const json::Value* value);

// The settings from the connector's edge status reply, or kNotConfigured.
Result<RelayConfig> relayConfigFrom(const json::Value& reply);

// GET of the connector's edge status (any status code), then relayConfigFrom.
Result<RelayConfig> loadRelayConfig(httpclient::Client& client, const std::string& edgeStatusURL);

// ws:// or wss:// (for an https central URL), the central URL's host and port, the control
// path and the query with the connector id, the token, the version, os and arch.
Result<std::string> controlURL(const RelayConfig& config);
// The same host, the session path with the escaped session id, and the query without os and
// arch.
Result<std::string> sessionURL(const RelayConfig& config, std::string_view sessionId);

// The text with the relay token, as it is and query-escaped, replaced by "REDACTED" and
// credentials in URLs redacted: for the status and the log, never for the central service.
std::string redactSecrets(std::string_view text, const RelayConfig& config);

}  // namespace scanlume::vncrelay
