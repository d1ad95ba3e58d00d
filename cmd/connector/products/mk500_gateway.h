#pragma once

// The MK500 gateway: MK500 terminals reach only the connector, so it passes a fixed list of
// their requests (settings, screens, voice text, agent reports, update information and the two
// program files) on to the central service and streams the answers back, answers the price
// check itself, and counts every reply it gives for the runtime status.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/connector/runtime/runtime_state.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"

namespace scanlume::products {

inline constexpr std::string_view kMK500Prefix = "/api/mk500/";
inline constexpr std::string_view kGatewayHeader = "X-Scanlume-WinCE-Gateway";

// The counters of the gateway's replies, shown by the runtime status.
class GatewayStatsRecorder {
 public:
  explicit GatewayStatsRecorder(clock::Clock& clock) : clock_(clock) {}

  // One reply to the request, with its status and the error behind it (null: none).
  void record(const httpserver::Request& request, int status, const Error* error);
  [[nodiscard]] runtime::GatewayStats stats() const;

 private:
  clock::Clock& clock_;
  mutable sync::SharedMutex mu_;
  runtime::GatewayStats stats_ GUARDED_BY(mu_);
};

// Whether the path is passed on to the central service.
bool isMK500ForwardPath(std::string_view path);

// The central service's URL for the request: server_url without trailing "/", the request's
// path and its raw query. Fails with "invalid_central_url" or "unsupported_central_scheme".
Result<std::string> gatewayTargetURL(std::string_view serverURL,
                                     const httpserver::Request& request);

// The header name as HTTP writes it: "x-forwarded-for" gives "X-Forwarded-For".
std::string canonicalHeaderName(std::string_view name);

// Every header but the hop-by-hop ones (and Host, towards the central service), with the
// gateway header set.
void copyRequestHeaders(httpheaders::Headers& out, const httpheaders::Headers& terminal);
void copyResponseHeaders(httpheaders::Headers& out, const httpheaders::Headers& central);
// X-Scanlume-WinCE-Remote-IP, X-Forwarded-For and X-Real-IP set to the terminal's address.
void setForwardedHeaders(httpheaders::Headers& out, std::string_view address);

// The Location of a central reply as the terminal should follow it: below the central
// service's address it becomes the path (and query) after it, so the terminal asks the gateway
// again; anything else is left as sent.
std::string rewriteLocation(std::string_view location, std::string_view targetURL,
                            std::string_view serverURL);

// The client for the central service: 300 s per request, four redirects at most, connection
// in 12 s, response header in 35 s.
httpclient::ClientOptions mk500ProxyOptions();

}  // namespace scanlume::products
