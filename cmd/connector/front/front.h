#pragma once

// The connector's HTTP front: the two wrappers every request passes and the listener's
// settings.

#include "internal/httpserver/http.h"
#include "internal/httpserver/limiters.h"
#include "internal/httpserver/server.h"
#include "internal/settings/settings.h"

namespace scanlume::connector {

inline constexpr std::uint64_t kBodyCap = 4 * 1024 * 1024;
// One byte above the image route's own limit of 16 MiB, so that route reports the excess.
inline constexpr std::uint64_t kImageBodyCap = 16 * 1024 * 1024 + 1;

// Sets X-Scanlume-Connector to the version on every reply of the chain.
httpserver::Handler withVersionHeader(httpserver::Handler next);

// Admits the request under the limiter (429 "too_many_requests" with Retry-After 1 beyond),
// refuses a declared body above the path's cap (413 "request_too_large") and caps what a
// handler can read of any body but a GET's or HEAD's.
// The limiter must outlive the handler.
httpserver::Handler withRequestLimits(httpserver::Handler next,
                                      httpserver::RequestLimiter& limiter);

// The body cap of a path: 16 MiB + 1 below /api/store-gateway/v1/images, else 4 MiB.
std::uint64_t bodyCapFor(std::string_view path);

// Open connections one client address may hold; far above the 24 requests it may have in
// flight, so that only a flood of idle connections from one address meets it.
inline constexpr settings::Setting kMaxConnectionsPerClient{
    "SCANLUME_CONNECTOR_MAX_CONNECTIONS_PER_CLIENT", "256"};

// The listener: the given address (default 0.0.0.0:8096) with the connector's deadlines and
// per-client connection cap. A request body must arrive at 1 KiB/s on average after its first
// 5 s, so that slow senders cannot hold the request slots.
httpserver::ServerOptions serverOptions(std::string address);

}  // namespace scanlume::connector
