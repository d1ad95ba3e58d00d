/*
 * Decides whether a failed call goes again and how long to pause first, for the loop in
 * RestartWait::call, and runs CoreClient's request and exchange through that loop.
 */
#include "manager/shell/core/restart_wait.h"

#include "internal/platform/service_presence.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

bool RestartWait::serviceRuns() {
  return platform::serviceRunning(DataFolder::fromEnvironment().root);
}

Resend resendFor(std::string_view method) {
  return method == "GET" || method == "HEAD" ? Resend::read : Resend::write;
}

bool RestartWait::resendable(Resend resend, const Error& error) {
  // With no connection made, nothing reached the other side, so even a write can go again.
  if (error.is(ErrorKind::notConnected)) return true;
  return resend == Resend::read && error.is(ErrorKind::connectionLost);
}

bool RestartWait::pauseBefore(clock::SteadyTime until) const {
  const clock::SteadyTime now = clock_.steadyNow();
  if (now >= until) return false;
  // With 100 ms left and a 250 ms pause it sleeps 100 ms, so one last try falls at the deadline.
  clock_.sleepFor(std::min<clock::Duration>(pause_, until - now));
  return true;
}

Result<json::Value> RestartWait::core(CoreClient& core, std::string_view method,
                                      std::string_view path, const json::Value* body,
                                      std::stop_token stop) const {
  return call(resendFor(method), [&] { return core.request(method, path, body, stop); });
}

Result<CoreReply> RestartWait::coreExchange(CoreClient& core, std::string_view method,
                                            std::string_view path, const json::Value* body) const {
  // A 503 counts as a successful exchange and is returned at once; only transport failures are
  // tried again.
  return call(resendFor(method), [&] { return core.exchange(method, path, body); });
}

}  // namespace scanlume::manager
