#pragma once

// The MK500 deployment job: the terminal's three programs from the package cache (new enough),
// the terminal found through the helper, registered at the local connector under the address
// it will reach the connector by on the store's LAN, the helper's deploy run with the store's
// code, PIN and voice switch, and the prepared terminal reported to the central service.
//
//   auto job = jobs.add(winceJobID(now), kWinceDeployFirstLine);
//   jobs.tasks().run([&tools, job, request](std::stop_token stop) {
//     runWinCEDeploy(tools, *job, request, std::move(stop));
//   });

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "manager/shell/clients/clients.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager {

class WinceTools;

inline constexpr std::string_view kWinceDeployFirstLine =
    "Запуск подготовки Zebra MK500 через WMDC/RAPI";

struct WinCEDeployRequest {
  // Accepted and replaced by the connector's LAN address.
  std::string server_url{};
  // Trimmed; "MK500" when empty.
  std::string device_name{};

  static constexpr auto jsonFields() {
    return json::fields(json::field("server_url", &WinCEDeployRequest::server_url),
                        json::field("device_name", &WinCEDeployRequest::device_name));
  }
};

// "wince-11469-" and the Unix time in nanoseconds.
std::string winceJobID(clock::SystemTime now);

// The connector's device URL when terminals on the LAN can reach it: http, port 8096, a private
// IPv4 address that is neither loopback nor link-local. The text trimmed and without trailing
// "/"; the error names the text.
Result<std::string> checkConnectorLANURL(std::string_view text);

// Registers the MK500 at the local connector (POST /api/local/device/activate).
Result<void> registerMk500Local(ServiceClients& services, std::string_view deviceID,
                                std::string_view name, std::string_view appVersion,
                                std::string_view hardwareID);

// The job's task: ends the job with done or with the failure's text. A stop ends the helper's
// run, and the job then ends as stopped (JobRegistry::stopped).
void runWinCEDeploy(WinceTools& tools, Job& job, const WinCEDeployRequest& request,
                    std::stop_token stop = {});

}  // namespace scanlume::manager
