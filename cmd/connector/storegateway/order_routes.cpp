// Order commands for the 1C side: a long poll that claims the oldest waiting command of the
// DataHub inbox for the calling client, and the client's result for a command it holds. The
// commands' and results' numbers keep their exact text, so order ids beyond 2^53 arrive whole.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <stop_token>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/replies.h"
#include "internal/httpserver/json_body.h"
#include "internal/httpserver/replies.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/text.h"

namespace scanlume::storegateway {
namespace {

constexpr std::string_view kOrderTopic = "onec_order_command_v1";
constexpr auto kLease = std::chrono::seconds(300);
constexpr std::int64_t kMaxWaitSeconds = 20;
constexpr auto kPollStep = std::chrono::milliseconds(250);
constexpr httpserver::JSONBodyRules kResultBody{.max = 2 * 1024 * 1024,
                                                .longer = httpserver::JSONBodyRules::Longer::cut};

struct OrderResultRequest {
  std::string command_id;
  bool ok = false;
  std::optional<json::Object> result;
  std::string error;

  static constexpr auto jsonFields() {
    using json::field;
    using R = OrderResultRequest;
    return json::fields(field("command_id", &R::command_id), field("ok", &R::ok),
                        field("result", &R::result), field("error", &R::error));
  }
};

// wait_seconds as a whole number from 0 to 20; anything else that is not above 0 is 0.
std::int64_t waitSeconds(const httpserver::Request& request) {
  const std::string raw = request.query("wait_seconds");
  std::string_view text = text::trim(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc::result_out_of_range) {
    return text.starts_with('-') ? 0 : kMaxWaitSeconds;
  }
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1) return 0;
  return std::min(seconds, kMaxWaitSeconds);
}

}  // namespace

void Gateway::ordersNext(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "GET" && request.method != "POST") {
    return writeDetail(w, 405, "method_not_allowed");
  }
  auto client = authorize(request, w);
  if (!client) return;
  const std::int64_t wait = waitSeconds(request);
  const auto deadline = clock_.steadyNow() + std::chrono::seconds(wait);
  const std::stop_token gone = request.clientGone();

  std::optional<managerstore::InboxItem> item;
  for (;;) {
    // A command claimed for a client that has gone would wait out its lease unseen; it stays
    // for the next poller.
    if (gone.stop_requested()) return;
    auto claimed = store()->ClaimInbox(kOrderTopic, client->clientId, kLease);
    if (!claimed) return writeDetail(w, 500, claimed.error().message);
    if (*claimed) {
      item = std::move(**claimed);
      break;
    }
    if (wait == 0 || clock_.steadyNow() > deadline) return w.writeHeader(204);
    if (!clock_.sleepFor(kPollStep, gone)) return;
  }

  auto payload = json::parse(item->payload);
  if (!payload || !(payload->isObject() || payload->isNull())) {
    constexpr std::string_view kInvalid = "invalid_command_payload";
    (void)store()->CompleteInbox(item->id, client->clientId, kInvalid,
                                 R"({"ok":false,"error":"invalid_command_payload"})");
    return writeDetail(w, 500, kInvalid);
  }
  httpserver::writeJSON(
      w, 200,
      json::Value::object(
          {{"command", json::Value::object({{"attempt", item->attempts},
                                            {"id", item->id},
                                            {"lease_expires_at", item->claimExpiresAt},
                                            {"operation_key", item->operationKey},
                                            {"payload", std::move(*payload)}})},
           {"ok", true}}));
}

void Gateway::ordersResult(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  auto body = httpserver::readJSONBodyAs<OrderResultRequest>(request, kResultBody);
  if (!body) return writeDetail(w, 400, body.error().message);
  const std::string commandId(text::trim(body->command_id));
  if (commandId.empty()) return writeDetail(w, 400, "command_id_required");

  // One byte form for one result, so that a repeated post of it is recognised as the same.
  json::Value stored = json::Value::object(
      {{"error", std::string(text::trim(body->error))},
       {"ok", body->ok},
       {"result", body->result ? json::Value(std::move(*body->result)) : json::Value()}});
  const std::string encoded = json::write(stored, {.sortKeys = true});
  if (auto done = store()->CompleteInbox(commandId, client->clientId, body->error, encoded);
      !done) {
    // Only a command nobody queued is missing; every other refusal (the row's state, the size,
    // the database) is a conflict.
    const int status = done.error().is(ErrorKind::notFound) ? 404 : 409;
    return writeDetail(w, status, done.error().message);
  }
  httpserver::writeJSON(w, 200, json::Value::object({{"command_id", commandId}, {"ok", true}}));
}

}  // namespace scanlume::storegateway
