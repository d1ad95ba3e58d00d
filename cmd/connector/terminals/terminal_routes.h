#pragma once

// The state the terminal routes share and their handlers; registered by registerTerminalRoutes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/connector/terminals/bootstraps.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/routes.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/json_body.h"
#include "internal/httpserver/limiters.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::terminals {

// A reply decided while locks are held and written once they are released, so a slow client
// never holds up the other terminals.
struct Reply {
  int status = 200;
  json::Value body;
  std::string retryAfter;  // "Retry-After" when not empty

  static Reply detail(int status, std::string_view code);
  // {"detail": code, "ok": false}
  static Reply refusal(int status, std::string_view code);
  void writeTo(httpserver::ResponseWriter& w) const;
};

// 500 for a registry that could not be read: logged, and never saved over.
Reply registryFailure(const Error& error);

// One JSON value from the body text (data after it ignored) read as T; none when the text is
// no JSON or a member has the wrong kind.
template <class T>
Result<T> decodeJSONBody(std::string_view body) {
  auto value = json::parse(body, {.ignoreTrailingData = true});
  if (!value) return std::unexpected(value.error());
  return json::decode<T>(*value);
}

// The front caps request bodies at this size already.
inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;

// The request's whole body read as one JSON value (data after it ignored).
inline constexpr httpserver::JSONBodyRules kRequestBody{.max = kMaxRequestBody};

class TerminalRoutes {
 public:
  explicit TerminalRoutes(TerminalContext context);

  void activate(httpserver::Request& request, httpserver::ResponseWriter& w);
  void network(httpserver::Request& request, httpserver::ResponseWriter& w);
  void vnc(httpserver::Request& request, httpserver::ResponseWriter& w);
  void bootstrapExchange(httpserver::Request& request, httpserver::ResponseWriter& w);
  void deviceAuth(httpserver::Request& request, httpserver::ResponseWriter& w);
  void logout(httpserver::Request& request, httpserver::ResponseWriter& w);
  void rename(httpserver::Request& request, httpserver::ResponseWriter& w);
  void clientLog(httpserver::Request& request, httpserver::ResponseWriter& w);
  void updateFile(httpserver::Request& request, httpserver::ResponseWriter& w);
  void transport(httpserver::Request& request, httpserver::ResponseWriter& w);
  void heartbeat(httpserver::Request& request, httpserver::ResponseWriter& w);
  void devicesList(httpserver::Request& request, httpserver::ResponseWriter& w);
  void pendingDevice(httpserver::Request& request, httpserver::ResponseWriter& w);
  void provisioningInfo(httpserver::Request& request, httpserver::ResponseWriter& w);
  void armProvisioningRoute(httpserver::Request& request, httpserver::ResponseWriter& w);
  void claimPending(httpserver::Request& request, httpserver::ResponseWriter& w);
  void localRename(httpserver::Request& request, httpserver::ResponseWriter& w);

 private:
  Result<runtimecfg::RuntimeConfig> loadConfig() const;
  std::int64_t nowUnix() const { return devices_.nowUnix(); }
  // What a device-code login tried: the terminal whose code it presented, and whether the code
  // was wrong.
  struct CodeAttempt {
    std::string deviceKey;  // the matched record's device id; empty when none matched
    bool refused = false;
  };
  Reply authenticateWithCode(const httpserver::Request& request, std::string_view body,
                             CodeAttempt& attempt);
  Reply exchange(std::string_view code, std::string_view deviceID, std::int64_t now);
  void appendClientLog(const std::string& line);
  // Loads the registry under its lock, lets `change` edit it and decide the reply, saves (a
  // failed save only loses that change), and writes the reply once the lock is released.
  void changeDevices(httpserver::ResponseWriter& w,
                     const std::function<Reply(std::vector<DeviceRecord>&)>& change);

  TerminalContext context_;
  DeviceRegistry& devices_;
  PendingDevices& pending_;
  BootstrapStore& bootstraps_;
  // Wrong device codes per client address, and per terminal whatever the addresses: the code
  // is short and shared by the store, and one guesser may have many addresses.
  httpserver::FailureLimiter codeLimiter_;
  httpserver::FailureLimiter deviceCodeLimiter_;
  sync::Mutex clientLogMu_;
  httpclient::Client updateClient_;
};

}  // namespace scanlume::terminals
