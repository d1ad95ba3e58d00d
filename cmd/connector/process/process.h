#pragma once

// Values the connector makes once and shares between its rooms for the life of the process.

#include <string_view>

#include "internal/httpclient/client.h"
#include "internal/httpserver/limiters.h"

namespace scanlume::connector {

inline constexpr std::string_view kConnectorVersion = "1.14.148";

// 8 failed PINs within 300 s block the client address for 300 s.
httpserver::FailureLimiter& adminPinLimiter();
// 8 failed pairing codes within 300 s block the client address for 600 s.
httpserver::FailureLimiter& pairingLimiter();

// The client that passes MK500 requests through to the central service: 300 s for the whole
// call, redirects followed while fewer than five requests were made ("too_many_redirects"
// after that), 12 s to connect, 35 s to the response header, 2 s for "100 Continue",
// 16 idle connections kept for 90 s.
httpclient::Client& mk500ProxyClient();

}  // namespace scanlume::connector
