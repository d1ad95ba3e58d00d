#pragma once

// The delivery relay: the cloud delivery service cannot reach the store's computer, so one
// task long-polls it for jobs, runs each (relay_jobs.h), stores the result (relay_pending.h)
// and delivers it; a stored result always goes out, or is given up by a fixed rule, before the
// next poll.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/manager-core/relay/relay_jobs.h"
#include "internal/deliverybinding/views.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/value.h"

namespace scanlume::managercore {

inline constexpr std::string_view kRelayPollPath = "/api/corvel-manager/relay/poll";
inline constexpr std::string_view kRelayResultPath = "/api/corvel-manager/relay/result";

// The outcome of one call to the service: the status (0 when no reply came), the error of a
// failed call, and the decoded reply of a 2xx answer with a body when one was asked for.
struct RelayCall {
  int status = 0;
  std::optional<Error> error{};
  std::optional<json::Value> reply{};
};

// One authorised JSON POST to <server_url><path>.
RelayCall postRelay(httpclient::Client& client, std::string_view path, const json::Value& body,
                    bool wantReply, const deliverybinding::ServiceBinding& binding,
                    std::stop_token stop = {});

class DeliveryRelay {
 public:
  explicit DeliveryRelay(RelayContext context);
  ~DeliveryRelay() { stop(); }
  DeliveryRelay(const DeliveryRelay&) = delete;
  DeliveryRelay& operator=(const DeliveryRelay&) = delete;

  void start();
  // Stops the task (a call or a wait in progress ends at once) and waits for it.
  void stop();

  // Sends the stored result, or gives it up by the rules; handled is false only when nothing
  // is stored, error set when it stays stored for a later try.
  struct Delivery {
    bool handled = false;
    std::optional<Error> error{};
  };
  Delivery deliverPending(const deliverybinding::ServiceBinding& binding,
                          std::stop_token stop = {});

  // One cycle of the task, which runs them in turn with one back-off value (1 s to 16 s); tests
  // step them. False when the task is to stop.
  bool cycle(std::chrono::seconds& backoff, std::stop_token stop = {});

 private:
  void run(std::stop_token stop);
  json::Value runJob(const RelayJob& job, const deliverybinding::ServiceBinding& binding,
                     std::stop_token stop);

  RelayContext context_;
  httpclient::Client poll_;
  httpclient::Client result_;
  std::jthread thread_;
};

}  // namespace scanlume::managercore
