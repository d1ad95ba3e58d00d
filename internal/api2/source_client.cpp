#include "internal/api2/source_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/api2/reply_body.h"
#include "internal/crypto/crypto.h"
#include "internal/httpclient/client.h"
#include "internal/log/redact.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::api2 {
namespace {

constexpr std::int64_t kMaxBatch = 500;
constexpr std::size_t kMaxErrorText = 500;
constexpr auto kDefaultTimeout = std::chrono::seconds(10);

std::int64_t clampLimit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, kMaxBatch);
}

std::string trailingSlashesRemoved(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The time left for one call: the client's limit, shortened by the caller's deadline.
Result<std::chrono::milliseconds> callTimeout(const CallContext& context,
                                              std::chrono::milliseconds limit) {
  return httpclient::callLimit({context.stop, context.deadline, context.clock}, limit);
}

struct RawReply {
  int status = 0;
  std::string body;
};

// The exchange on the wire. A body longer than the cap is cut there and judged like any other
// reply; only transport failures (time-outs included) are errors here.
Result<RawReply> exchange(const HTTPSourceClient& client, const CallContext& context,
                          const httpclient::Request& request) {
  auto timeout = callTimeout(context, client.Timeout);
  if (!timeout) return fail(timeout.error());
  httpclient::ClientOptions options;
  options.timeout = *timeout;
  httpclient::Client http(options);

  RawReply reply;
  bool capped = false;
  httpclient::Stream stream;
  stream.onHead = [&](const httpclient::Response& head) {
    reply.status = head.status;
    std::size_t declared = 0;
    const std::string length = head.headers.get("Content-Length");
    std::from_chars(length.data(), length.data() + length.size(), declared);
    reply.body.reserve(std::min(declared, kMaxReplyBytes));
    return !context.stop.stop_requested();
  };
  stream.onData = [&](std::string_view data) {
    if (context.stop.stop_requested()) return false;
    const std::size_t room = kMaxReplyBytes - reply.body.size();
    reply.body.append(data.substr(0, room));
    capped = data.size() > room;
    return !capped;
  };
  auto sent = http.stream(request, stream);
  if (!sent && !capped) {
    return fail(Error(log::redactURLsInText(sent.error().message), sent.error().kind));
  }
  return reply;
}

template <class Reply>
Result<Reply> typedCall(const HTTPSourceClient& client, const CallContext& context,
                        std::string_view method, std::string_view path, const json::Value* body,
                        std::string_view callName) {
  auto value = client.doRequest(context, method, path, body);
  if (!value) return fail(value.error());
  auto reply = json::decode<Reply>(*value);
  if (!reply) return fail(reply.error().wrap("invalid API JSON"));
  if (!reply->success) return fail(fmt::format("API {} returned success=false", callName));
  return reply;
}

}  // namespace

HTTPSourceClient NewHTTPSourceClient(std::string_view baseURL, std::string_view username,
                                     std::string_view password, std::chrono::milliseconds timeout) {
  HTTPSourceClient client;
  client.BaseURL = trailingSlashesRemoved(baseURL);
  client.Username = username;
  client.Password = password;
  client.Timeout = timeout.count() > 0 ? timeout : kDefaultTimeout;
  return client;
}

std::string HTTPSourceClient::selectedPath(std::string_view path) const {
  const size_t question = path.find('?');
  const std::string_view route = path.substr(0, question);
  auto values = url::parseQuery(question == std::string_view::npos ? std::string_view()
                                                                   : path.substr(question + 1));
  const std::string type1(text::trim(PriceType1ID));
  const std::string type2(text::trim(PriceType2ID));
  if (!type1.empty()) values["price_type_1"] = {type1};
  if (!type2.empty()) values["price_type_2"] = {type2};
  const std::string query = url::encodeQuery(values);
  return query.empty() ? std::string(route) : std::string(route) + "?" + query;
}

Result<json::Value> HTTPSourceClient::doRequest(const CallContext& context, std::string_view method,
                                                std::string_view path,
                                                const json::Value* body) const {
  httpclient::Request request;
  request.method = method;
  request.url = BaseURL + std::string(path);
  request.headers.set("Accept", "application/json");
  if (body) {
    request.body = json::write(*body);
    request.headers.set("Content-Type", "application/json; charset=utf-8");
  }
  if (!Username.empty() || !Password.empty())
    request.headers.set("Authorization",
                        "Basic " + crypto::base64Encode(Username + ":" + Password));

  auto raw = exchange(*this, context, request);
  if (!raw) return fail(raw.error());
  auto cleaned = decodeBody(std::move(raw->body));
  if (!cleaned) return fail(cleaned.error());
  if (cleaned->empty()) return fail(fmt::format("HTTP {} returned empty response", raw->status));

  auto value = json::parse(*cleaned, {.ignoreTrailingData = true});
  const Envelope envelope =
      value ? json::decode<Envelope>(*value).value_or(Envelope{}) : Envelope{};
  const bool statusOK = raw->status >= 200 && raw->status <= 299;
  if (!statusOK || (!envelope.success && (!envelope.error.empty() || !envelope.message.empty()))) {
    std::string detail(text::trim(envelope.error + " " + envelope.message));
    if (detail.empty()) detail = *cleaned;
    return fail(fmt::format("HTTP {}: {}", raw->status, text::cutUtf8(detail, kMaxErrorText)));
  }
  if (!value) return fail(value.error().wrap("invalid API JSON"));
  return value;
}

Result<api2::Status> HTTPSourceClient::Status(const CallContext& context) const {
  return typedCall<api2::Status>(*this, context, "GET", "/sync/status", nullptr, "status");
}

Result<api2::Changes> HTTPSourceClient::Changes(const CallContext& context,
                                                std::int64_t limit) const {
  const std::string path = selectedPath("/sync/changes?limit=" + std::to_string(clampLimit(limit)));
  return typedCall<api2::Changes>(*this, context, "GET", path, nullptr, "changes");
}

Result<api2::AckResult> HTTPSourceClient::Ack(const CallContext& context,
                                              const std::vector<AckItem>& items) const {
  const json::Value body = json::encode(AckRequest{items});
  return typedCall<api2::AckResult>(*this, context, "POST", "/sync/ack", &body, "ACK");
}

Result<api2::FullStart> HTTPSourceClient::FullStart(const CallContext& context) const {
  const json::Value body = json::Value::object();
  return typedCall<api2::FullStart>(*this, context, "POST", "/sync/full/start", &body,
                                    "full/start");
}

Result<api2::FullPage> HTTPSourceClient::FullPage(const CallContext& context,
                                                  std::string_view sessionID, std::int64_t cursor,
                                                  std::int64_t limit) const {
  const std::string path =
      selectedPath(fmt::format("/sync/full/page?session_id={}&cursor={}&limit={}",
                               url::queryEscape(sessionID), cursor, clampLimit(limit)));
  return typedCall<api2::FullPage>(*this, context, "GET", path, nullptr, "full/page");
}

Result<api2::FullFinish> HTTPSourceClient::FullFinish(const CallContext& context,
                                                      std::string_view sessionID,
                                                      std::int64_t snapshotRevision,
                                                      std::int64_t lastCursor) const {
  const json::Value body =
      json::encode(FullFinishRequest{lastCursor, std::string(sessionID), snapshotRevision});
  return typedCall<api2::FullFinish>(*this, context, "POST", "/sync/full/finish", &body,
                                     "full/finish");
}

Result<api2::PriceTypes> HTTPSourceClient::PriceTypes(const CallContext& context) const {
  return typedCall<api2::PriceTypes>(*this, context, "GET", "/price-types", nullptr, "price-types");
}

}  // namespace scanlume::api2
