#pragma once

// The terminal tools' calls to the two services besides the manager core: the local connector,
// whose loopback device routes need no token, and the central service, whose address and
// credentials are read from the manager core anew for every call (so a changed address or
// identity takes effect at the next one) and travel only in the query.
//
//   ServiceClients clients(manager.core, manager.http);
//   auto fleet = clients.centralRequest("GET", "/api/connector/manager/fleet/status");
//   if (!fleet) return fleet.error();  // "store_not_found", a transport error, ...

#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/value.h"
#include "internal/settings/listeners.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/restart_wait.h"

namespace scanlume::manager {

// Where the connector's loopback routes are: where the connector listens, unless set; tests
// move it to a fake connector.
inline constexpr settings::FollowingSetting kConnectorURL{
    "SCANLUME_MANAGER_CONNECTOR", settings::kConnectorListen, settings::localURL};

// Whether a reply's body is wanted: decoded as JSON (an empty body fails to decode), or only
// the success of the call.
enum class ReplyBody { decode, ignore };

// What goes with every central call, built for each call and never kept.
struct ManagerCredentials {
  std::string centralURL;  // without a trailing "/"
  std::string connectorID;
  std::string token;
  std::string installationID;
  std::string machineID;
};

class ServiceClients {
 public:
  // `http` is the program's shared client (60 s per call); `connectorURL` where the connector's
  // loopback routes answer. Calls of the core and the connector ride out their restart
  // (RestartWait on `clock`); central calls do not, as the central service is not restarted.
  ServiceClients(CoreClient& core, httpclient::Client& http, clock::Clock& clock,
                 std::string connectorURL = kConnectorURL.value());

  // The manager core's JSON call (CoreClient::request), riding out its restart.
  Result<json::Value> coreRequest(std::string_view method, std::string_view path,
                                  const json::Value* body = nullptr);

  // The address terminals use, from the core's status; "http://127.0.0.1:8096" when it has
  // none.
  Result<std::string> connectorDeviceServerURL();

  // A JSON call to the connector's own address (never the device server URL), without a
  // token; a status outside 2xx is the error "local connector HTTP <status>: <body>". With
  // ReplyBody::ignore the value is null.
  Result<json::Value> connectorRequest(std::string_view method, std::string_view path,
                                       const json::Value* body = nullptr,
                                       ReplyBody reply = ReplyBody::decode);

  // The central service's address as the core's status names it ("central_url" only).
  Result<std::string> centralURL();

  // The address, connector id and token from the core's status, the identity from its
  // configuration.
  Result<ManagerCredentials> managerCredentials();

  // A JSON call with the credential query appended to the path (after "&" when the path has a
  // query). A status outside 2xx is an error whose text is the reply's "detail", else its body;
  // of kind gone when it says the service no longer knows this installation or its store,
  // unavailable for a status of 500 or more.
  Result<json::Value> centralRequest(std::string_view method, std::string_view path,
                                     const json::Value* body = nullptr,
                                     ReplyBody reply = ReplyBody::decode);

 private:
  Result<json::Value> coreStatus();

  CoreClient& core_;
  httpclient::Client& http_;
  RestartWait restarts_;
  std::string connectorURL_;
};

}  // namespace scanlume::manager
