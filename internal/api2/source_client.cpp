#include "internal/api2/source_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "internal/api2/reply_body.h"
#include "internal/crypto/crypto.h"
#include "internal/httpclient/client.h"
#include "internal/log/redact.h"
#include "internal/text/text.h"

namespace scanlume::api2 {
namespace {

constexpr std::int64_t kMaxBatch = 500;
constexpr std::size_t kMaxErrorText = 500;
constexpr auto kDefaultTimeout = std::chrono::seconds(10);

std::int64_t clampLimit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, kMaxBatch);
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A query value as a form encoder writes it: a blank as "+", reserved bytes as %XX.
std::string queryEscape(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// Names to their values in order of arrival; pairs that do not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) values[*name].push_back(*value);
  }
  return values;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(value);
    }
  }
  return out;
}

std::string trailingSlashesRemoved(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The time left for one call: the client's limit, shortened by the caller's deadline.
Result<std::chrono::milliseconds> callTimeout(const CallContext& context,
                                              std::chrono::milliseconds limit) {
  if (context.stop.stop_requested()) return fail("context canceled");
  if (!context.deadline) return limit;
  clock::Clock& clock = context.clock ? *context.clock : clock::systemClock();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*context.deadline - clock.steadyNow());
  if (left.count() <= 0) return fail("context deadline exceeded");
  return std::min(limit, left);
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
  if (!sent && !capped) return fail(Error(log::redactURLsInText(sent.error().message)));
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
  auto values = parseQuery(question == std::string_view::npos ? std::string_view()
                                                              : path.substr(question + 1));
  const std::string type1(text::trim(PriceType1ID));
  const std::string type2(text::trim(PriceType2ID));
  if (!type1.empty()) values["price_type_1"] = {type1};
  if (!type2.empty()) values["price_type_2"] = {type2};
  const std::string query = encodeQuery(values);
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
                               queryEscape(sessionID), cursor, clampLimit(limit)));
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

}  // namespace scanlume::api2
