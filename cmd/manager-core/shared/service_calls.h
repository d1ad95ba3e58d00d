#pragma once

// Outbound JSON calls of the manager core (the connector's loopback configuration routes, the
// central service, the cloud delivery service) and a peer's failure reply read into its status,
// error code, message and error object, for callers that react to particular codes. Every error
// text that leaves here has its URLs redacted, so a credential in a query never reaches a log line
// or a reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/refusal.h"
#include "internal/json/json.h"

namespace scanlume::managercore {

// Largest reply body read from a peer; the rest is dropped.
inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;

// A peer's reply with a status outside 200-299, as httpclient::readRefusal reads it.
using ServiceHTTPError = httpclient::Refusal;

struct JSONCall {
  std::string method = "GET";
  std::string url{};
  std::string bearer{};               // sent as "Authorization: Bearer ..." when not empty
  std::optional<json::Value> body{};  // none: the request has no body
  bool decodeReply = true;            // false: a 2xx reply succeeds whatever its body holds
};

// Sends the call with Content-Type "application/json" and reads at most kReplyLimit bytes of
// the reply: a 2xx reply gives its body parsed as JSON (null when not decoded). Any other status
// fails with the peer's message (ServiceHTTPError::message), and `refusal`, when given, receives
// the peer's reply; it stays as it was when the call fails otherwise.
Result<json::Value> callJSON(httpclient::Client& client, const JSONCall& call,
                             ServiceHTTPError* refusal = nullptr);

using httpclient::sendReadingAtMost;

// The printed text of a member of a decoded JSON object: its default text form with numbers
// read as doubles ("1.234567e+06"), trimmed; "<nil>" for an absent member or null.
std::string printedText(const json::Value* value);

// Whether a printed text carries a value: neither empty nor "<nil>".
bool hasPrintedValue(std::string_view printed);

// A decimal integer with an optional sign and nothing around it.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace scanlume::managercore
