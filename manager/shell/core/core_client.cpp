/*
 * Sends HTTP calls to the core with a token read just before sending, and turns the outcome into a
 * reply, decoded JSON or an error. exchange does the sending and treats a status such as 500 as a
 * plain reply. request builds on it, passing a non-2xx reply through httpError so that its text
 * and kind become the returned error. status and statusOK ask the same path, one for the decoded
 * object, the other for a yes or no.
 */
#include "manager/shell/core/core_client.h"

#include <fmt/format.h>

#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxReply = 8 * 1024 * 1024;
constexpr std::size_t kMaxStatusReply = 2 * 1024 * 1024;

}  // namespace

std::string CoreHTTPError::text() const {
  if (payload && payload->isObject()) {
    const std::string error(text::trim(json::defaultText(payload->find("error"))));
    // A null "error" comes out as the text "<nil>" and counts as no error text, so {"error":null}
    // with status 400 gives "core HTTP 400: {"error":null}".
    if (!error.empty() && error != "<nil>") return error;
  }
  if (!body.empty()) return fmt::format("core HTTP {}: {}", status, body);
  return fmt::format("core HTTP {}", status);
}

ErrorKind CoreHTTPError::kind() const {
  switch (status) {
    case 400:
      return ErrorKind::invalidInput;
    case 401:
      return ErrorKind::unauthorized;
    case 403:
      return ErrorKind::forbidden;
    case 404:
      return ErrorKind::notFound;
    case 409:
      return ErrorKind::conflict;
    case 413:
      return ErrorKind::tooLarge;
    default:
      // 502 gives unavailable, while 429 or 302 gives none.
      return status >= 500 ? ErrorKind::unavailable : ErrorKind::none;
  }
}

CoreHTTPError CoreReply::httpError() const {
  CoreHTTPError error{
      .status = status, .payload = std::nullopt, .body = std::string(text::trim(body))};
  // A body that does not decode is no failure here: "boom" leaves payload empty, and text() then
  // falls back to body.
  if (auto decoded = json::parse(body, {.ignoreTrailingData = true});
      decoded && decoded->isObject()) {
    error.payload = std::move(*decoded);
  }
  return error;
}

CoreClient::CoreClient(DataFolder folder, std::string address, httpclient::Client& client)
    : folder_(std::move(folder)),
      address_(std::move(address)),
      baseURL_("http://" + address_),
      client_(client) {}

Result<CoreReply> CoreClient::exchange(std::string_view method, std::string_view path,
                                       const json::Value* body, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  const std::string url = baseURL_ + std::string(path);
  httpclient::Request request;
  if (body) {
    request = httpclient::jsonRequest(std::string(method), url, *body);
  } else {
    request.method = method;
    request.url = url;
  }
  request.timeout = timeout;
  auto token = readCoreToken(folder_);
  if (!token) return std::unexpected(token.error());
  request.headers.set("Host", std::string(kCoreHost));
  // Both sends share one request, so the second repeats the method, body and timeout and differs
  // only in the token header.
  const auto send = [&](const std::string& with) {
    request.headers.set(std::string(kCoreTokenHeader), with);
    return httpclient::sendReadingAtMost(client_, request, kMaxReply, stop);
  };
  auto reply = send(*token);
  // The call met a core that started after the token was read: once more, with its token.
  if (reply && reply->status == 401) {
    // Without a renewed token the 401 stands as an ordinary reply. With one, the second outcome
    // replaces it, even a transport error or another 401, and there is no third send.
    if (auto renewed = replacedCoreToken(folder_, *token)) reply = send(*renewed);
  }
  if (!reply) return std::unexpected(reply.error());
  return CoreReply{.status = reply->status, .body = std::move(reply->body)};
}

Result<json::Value> CoreClient::request(std::string_view method, std::string_view path,
                                        const json::Value* body, std::stop_token stop) {
  auto reply = exchange(method, path, body, {}, std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok()) {
    const CoreHTTPError error = reply->httpError();
    return fail(error.text(), error.kind());
  }
  return json::parse(reply->body, {.ignoreTrailingData = true});
}

Result<json::Value> CoreClient::status() {
  auto reply = request("GET", "/api/status");
  if (reply && !reply->isObject()) return fail("core status: not a JSON object");
  return reply;
}

bool CoreClient::statusOK(std::chrono::milliseconds timeout) {
  auto reply = exchange("GET", "/api/status", nullptr, timeout);
  // Stricter than ok(): a 204 is refused, and so is a 3 MiB body, though that is within the limit
  // exchange sets.
  if (!reply || reply->status != 200 || reply->body.size() > kMaxStatusReply) return false;
  auto decoded = json::parse(reply->body, {.ignoreTrailingData = true});
  return decoded && decoded->isObject();
}

}  // namespace scanlume::manager
