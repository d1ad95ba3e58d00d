/*
 * Sends JSON requests to other services and turns printed JSON values into text and integers. A
 * call passes three gates in turn: transport, status and parsing. A failure at any of them leaves
 * with its message redacted, and the peer's refusal is filled in at the status gate alone.
 */
#include "cmd/manager-core/shared/service_calls.h"

#include <charconv>

#include "internal/log/redact.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"

namespace scanlume::managercore {

namespace {

std::unexpected<Error> failed(std::string_view message) {
  return fail(log::redactURLsInText(message));
}

}  // namespace

std::string printedText(const json::Value* value) {
  return text::trimmed(json::defaultText(value, json::NumberForm::float64));
}

bool hasPrintedValue(std::string_view printed) {
  return !printed.empty() && printed != "<nil>";
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // from_chars takes a minus sign but no plus, so "+15" is cut to "15" first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects leftovers such as "12a" or "1.5", and ec reports a number too large for
  // 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<json::Value> callJSON(httpclient::Client& client, const JSONCall& call,
                             ServiceHTTPError* refusal) {
  httpclient::Request request;
  request.method = call.method;
  request.url = call.url;
  if (call.body) request.body = json::write(*call.body);
  request.headers.set("Content-Type", "application/json");
  if (!call.bearer.empty()) request.headers.set("Authorization", "Bearer " + call.bearer);

  auto response = sendReadingAtMost(client, request, kReplyLimit);
  // The error kind is carried over unchanged, so callers can still tell transport failures apart
  // after the text is redacted.
  if (!response)
    return std::unexpected(
        Error(log::redactURLsInText(response.error().message), response.error().kind));
  if (!response->ok()) {
    ServiceHTTPError peer = httpclient::readRefusal(response->status, response->body);
    std::string message = peer.message();
    // The message has to be taken before this move, which empties the refusal.
    if (refusal != nullptr) *refusal = std::move(peer);
    return failed(message);
  }
  if (!call.decodeReply) return json::Value();
  auto decoded = json::parse(response->body);
  if (!decoded) return failed(decoded.error().message);
  return std::move(*decoded);
}

}  // namespace scanlume::managercore
