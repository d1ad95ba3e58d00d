#pragma once

// Retail data (history batches and acknowledgements of sync requests) pushed by the store's 1C
// system is handed on to the cloud delivery service at once when it can take it; otherwise it
// waits in the DataHub outbox, journaled, and a loop delivers it one row at a time with growing
// pauses. Retail data is never dropped for want of a binding or of an answer: only the
// service's refusal (4xx other than 429) ends a row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/connector/storegateway/delivery.h"
#include "cmd/connector/storegateway/hub.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

inline constexpr std::string_view kRetailTopic = "retail_history_v1";
inline constexpr std::string_view kRetailDataPath = "/api/corvel-manager/retail-data";

// prefix ":" the first usable operation_id, idempotency_key, receipt_id, refund_id or
// request_id of the payload, else prefix ":" the SHA-256 of prefix, a line feed and the bytes.
std::string operationKey(std::string_view prefix, std::string_view payload);
// "retail-history:" the batch_id, "retail-history-ack:" the sync_ack's request_id, else
// "retail-history:" the SHA-256 form.
std::string retailHistoryKey(std::string_view payload);
// The pause before a row's next attempt, after `attempts` attempts: 5 s doubled per attempt
// after the first, at most 300 s.
std::chrono::seconds retailRetryDelay(std::int64_t attempts);

struct RetailRelayContext {
  std::filesystem::path dataDir;  // where the binding is read
  clock::Clock* clock = nullptr;  // the machine's when null
  const Hub* hub = nullptr;       // the outbox and journal; the loop idles without a store
};

class RetailRelay {
 public:
  explicit RetailRelay(RetailRelayContext context);
  ~RetailRelay();  // stops the loop
  RetailRelay(const RetailRelay&) = delete;
  RetailRelay& operator=(const RetailRelay&) = delete;

  // POST /api/store-gateway/v1/retail-data of an admitted client.
  void serve(httpserver::Request& request, httpserver::ResponseWriter& w,
             std::string_view clientId);

  // Sends the payload within the context; `gatewayClient` goes in
  // X-Corvel-Manager-Gateway-Client when not blank.
  DeliveryReply post(std::string_view payload, std::string_view gatewayClient,
                     const httpclient::CallContext& context) const;
  // Queues the payload and journals it as "retry" with the reason; the operation key.
  Result<std::string> enqueue(std::string_view payload, std::string_view reason);
  // Delivers the oldest due row, if any, within 45 s for the claim and the send together. A
  // stop ends the send under way; the row is then tried again like after any failed send.
  void deliverOnce(std::stop_token stop = {});

  // The outbox loop: a delivery every 5 s from 5 s after the start. A second start while it
  // runs does nothing; stop ends a delivery under way.
  void start();
  void stop();

 private:
  managerstore::ManagerStore* store() const {
    return context_.hub ? context_.hub->store() : nullptr;
  }
  void run(std::stop_token stop);

  RetailRelayContext context_;
  clock::Clock& clock_;
  sync::Mutex loopMu_;
  std::jthread loop_ GUARDED_BY(loopMu_);
};

}  // namespace scanlume::storegateway
