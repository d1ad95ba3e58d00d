#pragma once

// The supervisor as a service program: connects to the service manager's dispatcher under the
// service name and reports its states around the supervision loop; started from a console (the
// dispatcher refuses with 1063), it runs the loop directly, with no way to stop it but ending
// the process.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "cmd/service/supervisor.h"
#include "internal/platform/service_control.h"

namespace scanlume::service {

inline constexpr std::string_view kServiceName = "ScanlumeConnector";

class ServiceProgram {
 public:
  ServiceProgram(platform::ServiceManager& manager, Supervisor& supervisor)
      : manager_(manager), supervisor_(supervisor) {}

  // The process's exit code (0).
  int main();
  // The process is asked to end (SIGTERM or SIGHUP here): what a STOP control does, from a
  // console too, so the children never outlive their supervisor unattended.
  void stop() { serviceHandler(platform::kServiceControlStop); }

 private:
  void serviceMain();
  uint32_t serviceHandler(uint32_t control);
  void report(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint);

  platform::ServiceManager& manager_;
  Supervisor& supervisor_;
  std::atomic<platform::ServiceStatusHandle*> status_{nullptr};
};

}  // namespace scanlume::service
