/*
 * Relays retail payloads to the delivery service and keeps those it cannot take yet. serve tries
 * post at once and passes a final answer back to the caller; anything else goes through enqueue
 * into the outbox. The loop started by start calls deliverOnce on each tick, which claims one row,
 * sends it by the same post, and completes, fails or reschedules it. Both ways classify answers
 * alike, and the history key ties an outbox row to its journal entry.
 */
#include "cmd/connector/storegateway/retail_relay.h"

#include <algorithm>

#include "cmd/connector/storegateway/replies.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/json/present_text.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/text.h"

namespace scanlume::storegateway {
namespace {

constexpr std::size_t kMaxRetailBody = 4u << 20;
constexpr std::size_t kRelayReplyLimit = 8u << 20;
constexpr auto kRelaySendTimeout = std::chrono::seconds(35);
// Covers claim and send together, which leaves 10 s beyond the 35 s send limit for a slow claim.
constexpr auto kDeliveryRound = std::chrono::seconds(45);
// Also the base of retailRetryDelay, so changing it changes the back-off as well as the loop's
// pace.
constexpr auto kRelayTick = std::chrono::seconds(5);

// Anything but a JSON object becomes an empty object, so key lookups find nothing and the callers
// fall back to the hash form.
json::Value decodedObject(std::string_view payload) {
  auto value = json::parse(payload);
  return value && value->isObject() ? std::move(*value) : json::Value::object();
}

// Why a payload is queued instead of delivered.
std::string queueReason(const DeliveryReply& reply) {
  // An error outranks a status, so a missing binding is reported by its own message.
  if (reply.error) return reply.error->message;
  if (reply.status > 0) return "server_http_" + std::to_string(reply.status);
  return "server_unavailable";
}

// 400, 409 and 422 are final; 429 and 5xx may pass, so those payloads are kept and tried again.
bool refusedForGood(int status) {
  return status >= 400 && status <= 499 && status != 429;
}

// The service's reply bytes as they came, without the trailing line feed of writeJSON.
void passThrough(httpserver::ResponseWriter& w, const DeliveryReply& reply,
                 std::string_view contentType) {
  w.header().set("Content-Type", std::string(contentType));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(reply.status);
  w.write(reply.body);
}

}  // namespace

std::string operationKey(std::string_view prefix, std::string_view payload) {
  const json::Value object = decodedObject(payload);
  // The order is the precedence: a missing or blank mark gives way to the next.
  // {"refund_id":0.00001,"request_id":7} under "retail_history_v1" gives
  // "retail_history_v1:1e-05", since refund_id comes first and numbers are written in float64
  // form.
  for (std::string_view key :
       {"operation_id", "idempotency_key", "receipt_id", "refund_id", "request_id"}) {
    if (std::string value = json::presentText(object.find(key), json::NumberForm::float64);
        !value.empty()) {
      return std::string(prefix) + ":" + value;
    }
  }
  return std::string(prefix) + ":" + managerstore::defaultOperationKey(prefix, payload);
}

std::string retailHistoryKey(std::string_view payload) {
  const json::Value object = decodedObject(payload);
  if (std::string batch = json::presentText(object.find("batch_id"), json::NumberForm::float64);
      !batch.empty()) {
    return "retail-history:" + batch;
  }
  // A sync_ack that is not an object is ignored, and the key falls back to the hash of the
  // payload.
  if (const json::Value* ack = object.find("sync_ack"); ack && ack->isObject()) {
    if (std::string request = json::presentText(ack->find("request_id"), json::NumberForm::float64);
        !request.empty()) {
      return "retail-history-ack:" + request;
    }
  }
  return "retail-history:" + managerstore::defaultOperationKey(kRetailTopic, payload);
}

std::chrono::seconds retailRetryDelay(std::int64_t attempts) {
  // The clamp keeps the shift between 0 and 6. Attempts 1 gives 5 s, 4 gives 40 s, 6 gives 160 s;
  // 7 would give 320 s and is cut to 300 s.
  const std::int64_t a = std::clamp<std::int64_t>(attempts, 1, 7);
  return std::min(kRelayTick * (std::int64_t{1} << (a - 1)), std::chrono::seconds(300));
}

// clock_ is initialised from context_, which works because context_ is declared before it.
RetailRelay::RetailRelay(RetailRelayContext context)
    : context_(std::move(context)),
      clock_(context_.clock ? *context_.clock : clock::systemClock()) {}

RetailRelay::~RetailRelay() {
  // The loop thread uses this object, so it must be joined while the members still exist.
  stop();
}

DeliveryReply RetailRelay::post(std::string_view payload, std::string_view gatewayClient,
                                const httpclient::CallContext& context) const {
  // Read for each send, so a binding that appears or changes later takes effect without a restart.
  const ServiceBinding binding = deliverybinding::loadServiceBinding(context_.dataDir);
  // Nothing is sent here; the error makes serve queue the payload and deliverOnce schedule another
  // attempt.
  if (!binding.complete()) return {.error = Error(std::string(kNotBound))};
  httpclient::Request request;
  request.method = "POST";
  request.url = deliveryURL(binding, kRetailDataPath);
  request.body = std::string(payload);
  setInstallationHeaders(request.headers, binding);
  request.headers.set("Content-Type", "application/json");
  if (std::string_view client = text::trim(gatewayClient); !client.empty()) {
    request.headers.set("X-Corvel-Manager-Gateway-Client", std::string(client));
  }
  return sendToDelivery(request, kRelaySendTimeout, kRelayReplyLimit, context);
}

Result<std::string> RetailRelay::enqueue(std::string_view payload, std::string_view reason) {
  managerstore::ManagerStore* hubStore = store();
  if (!hubStore) return fail("manager_data_hub_unavailable");
  std::string key = retailHistoryKey(payload);
  // Queued before it is journaled: when queueing fails, no "retry" entry is written for a payload
  // that is not in the outbox.
  if (auto queued =
          hubStore->Enqueue(operationKey(kRetailTopic, payload), kRetailTopic, key, payload);
      !queued) {
    return fail(queued.error());
  }
  // A payload too large for the journal is still queued; it just has no journal row.
  (void)hubStore->RecordRecovery(key, kRetailTopic, "retry", payload, "", reason);
  return key;
}

void RetailRelay::serve(httpserver::Request& request, httpserver::ResponseWriter& w,
                        std::string_view clientId) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto body = request.readAll(kMaxRetailBody);
  if (!body) return writeDetail(w, 400, "request_read_failed");
  auto value = json::parse(*body);
  // A literal null is accepted and relayed like an object; arrays, scalars and empty bodies are
  // not.
  if (body->empty() || !value || !(value->isObject() || value->isNull())) {
    return writeDetail(w, 400, "invalid_json");
  }

  // The received bytes are sent, not the parsed value, so number forms such as 12.50 survive.
  const DeliveryReply reply =
      post(*body, clientId, httpclient::CallContext::within(clock_, kRelaySendTimeout));
  if (reply.answered() && reply.status >= 200 && reply.status <= 299) {
    return passThrough(w, reply, "application/json");
  }
  // The sender gets the refusal itself; queueing would only repeat it.
  if (reply.answered() && refusedForGood(reply.status)) {
    return passThrough(w, reply, "application/json; charset=utf-8");
  }
  // Reached without a binding or an answer, and for statuses such as 429 and 5xx.
  auto key = enqueue(*body, queueReason(reply));
  if (!key) {
    return httpserver::writeJSON(w, 503,
                                 json::Value::object({{"detail", "retail_history_queue_failed"},
                                                      {"error", key.error().message},
                                                      {"ok", false}}));
  }
  httpserver::writeJSON(w, 202,
                        json::Value::object({{"detail", "retail_history_queued"},
                                             {"ok", true},
                                             {"operation_key", *key},
                                             {"queued", true}}));
}

void RetailRelay::deliverOnce(std::stop_token stop) {
  managerstore::ManagerStore* hubStore = store();
  if (!hubStore) return;
  // Made before the claim, so time spent claiming counts against the round.
  const auto round = httpclient::CallContext::within(clock_, kDeliveryRound, std::move(stop));
  auto claimed = hubStore->ClaimOutbox(kRetailTopic);
  // A failed claim and an empty queue end the round alike; the loop comes back on its next tick.
  if (!claimed || !*claimed) return;
  const managerstore::OutboxItem& row = **claimed;

  const DeliveryReply reply = post(row.payload, "outbox", round);
  // The journal is written before the row is completed, so an end between the two leads to another
  // delivery, not to a finished row still journaled as "retry".
  if (reply.answered() && reply.status >= 200 && reply.status <= 299) {
    (void)hubStore->RecordRecovery(row.operationKey, kRetailTopic, "completed", row.payload,
                                   reply.body, "");
    (void)hubStore->CompleteOutbox(row.id);
    return;
  }
  const std::string reason = queueReason(reply);
  if (reply.answered() && refusedForGood(reply.status)) {
    (void)hubStore->RecordRecovery(row.operationKey, kRetailTopic, "rejected", row.payload,
                                   reply.body, reason);
    (void)hubStore->FailOutbox(row.id, reason);
    return;
  }
  (void)hubStore->RecordRecovery(row.operationKey, kRetailTopic, "retry", row.payload, reply.body,
                                 reason);
  (void)hubStore->RetryOutbox(row.id, reason, retailRetryDelay(row.attempts));
}

void RetailRelay::start() {
  sync::Lock lock(loopMu_);
  // A joinable thread means the loop was started and not yet stopped.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void RetailRelay::stop() {
  // The lock is held through the join. That cannot deadlock as long as run and deliverOnce do not
  // take loopMu_.
  sync::Lock lock(loopMu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  loop_ = {};
}

void RetailRelay::run(std::stop_token stop) {
  // Ticks on a fixed grid; a tick that falls due during a slow delivery is taken as soon as
  // it ends, and any further ones are dropped.
  clock::SteadyTime next = clock_.steadyNow() + kRelayTick;
  while (clock_.sleepUntil(next, stop)) {
    deliverOnce(stop);
    const clock::SteadyTime now = clock_.steadyNow();
    // With a tick due at 5 s and a delivery ending at 22 s, next moves to 10, 15, then 20 s. The
    // tick of 20 s is already due and runs at once; those of 10 and 15 s are skipped.
    next += kRelayTick;
    while (next + kRelayTick <= now) next += kRelayTick;
  }
}

}  // namespace scanlume::storegateway
