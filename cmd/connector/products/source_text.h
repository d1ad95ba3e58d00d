#pragma once

// Small readers of the 1C source's settings and texts: the reply body's encoding, the exchange's
// time-out, the configuration's name, and the URL and text forms that log lines show.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::products {

// The reply as UTF-8 text: trimmed, a UTF-8 byte order mark dropped, a UTF-16 body with its
// mark decoded ("odd UTF-16 byte length" when it cannot be), and a body that is one JSON string
// replaced by that string's content.
Result<std::string> decodeSourceBody(std::string_view body);

// Trimmed, inner runs of white space as one space, and cut to `limit` bytes (at least 1) with
// "…" added when it was longer. The cut never splits a character.
std::string clipText(std::string_view text, int limit);

// The URL without user information and with the values of credential-like query parameters
// (names containing password, passwd, token, secret or authorization, or named key or *_key)
// as "REDACTED", its query rebuilt in sorted form; "invalid_url" when it does not parse.
std::string redactURL(std::string_view url);

// "ws_timeout_ms" of the bundle's source settings as a whole number of milliseconds, 8000 ms
// when absent or unreadable, clamped to 50..60000 ms.
std::chrono::milliseconds sourceTimeout(const runtimecfg::RuntimeConfig& config);

// The 1C configuration id, lower-cased; "retail23" when none is set.
std::string sourceConfigurationName(const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::products
