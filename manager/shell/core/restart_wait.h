#pragma once

// Calls of the manager core and the connector that ride out their restart. Every save of source
// or connection settings ends the connector, and the supervisor then restarts the connector, the
// relay and the manager core together: for a few seconds neither answers, and a call in that
// window fails without the service being at fault. The manager's jobs and its own routes make
// such a call again until the services answer, for up to 20 s, and then go on with what the
// last try gave. Each try is a whole new call, so a call of the core reads its token anew.
//
//   const RestartWait restarts(clock);
//   auto config = restarts.core(core, "GET", "/api/config");
//   auto sent = restarts.call(Resend::write, [&] { return services.connectorRequest(...); });

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

// When a failed call may go again.
enum class Resend {
  // After any transport failure that a restart explains: no connection made, or one lost.
  read,
  // Only when no connection was made: a connection that broke may have carried the call, and a
  // time-out says nothing of whether it arrived.
  write,
};

// GET and HEAD read; every other method may change something.
Resend resendFor(std::string_view method);

class RestartWait {
 public:
  static constexpr clock::Duration kPatience = std::chrono::seconds(20);
  static constexpr clock::Duration kPause = std::chrono::milliseconds(250);

  // Whether anyone restarts the services: only the service's supervisor does, so without it
  // a service that does not answer is simply down and nothing is waited for.
  using RestartsHappen = std::function<bool()>;
  static bool serviceRuns();

  explicit RestartWait(clock::Clock& clock, clock::Duration patience = kPatience,
                       clock::Duration pause = kPause, RestartsHappen restartsHappen = serviceRuns)
      : clock_(clock),
        patience_(patience),
        pause_(pause),
        restartsHappen_(std::move(restartsHappen)) {}

  // Runs `attempt` (a callable giving a Result) until it succeeds, fails for a reason that is
  // not a restart's, or the patience has run out since its first failure.
  template <class Attempt>
  auto call(Resend resend, Attempt&& attempt) const -> decltype(attempt()) {
    auto result = attempt();
    if (result || !resendable(resend, result.error()) || !restartsHappen_()) return result;
    const clock::SteadyTime until = clock_.steadyNow() + patience_;
    while (!result && resendable(resend, result.error()) && pauseBefore(until)) {
      result = attempt();
    }
    return result;
  }

  // The core's JSON call (CoreClient::request), made again as its method allows; a stop request
  // on `stop` ends it with "aborted".
  Result<json::Value> core(CoreClient& core, std::string_view method, std::string_view path,
                           const json::Value* body = nullptr, std::stop_token stop = {}) const;
  // The same for CoreClient::exchange, whose reply may have any status.
  Result<CoreReply> coreExchange(CoreClient& core, std::string_view method, std::string_view path,
                                 const json::Value* body = nullptr) const;

 private:
  static bool resendable(Resend resend, const Error& error);
  // Sleeps a pause unless that would pass `until`; false when no time is left.
  bool pauseBefore(clock::SteadyTime until) const;

  clock::Clock& clock_;
  clock::Duration patience_;
  clock::Duration pause_;
  RestartsHappen restartsHappen_;
};

}  // namespace scanlume::manager
