/*
 * Runs the supervision loop inside serviceMain when the dispatcher connects, or directly from main
 * when it fails with kErrorFailedServiceControllerConnect. As a service, the loop holds
 * serviceMain until serviceHandler requests a stop, and then the stopped state is reported.
 * Without a registered handler status_ stays null and report does nothing, so stop() works from a
 * console too.
 */
#include "cmd/service/service_program.h"

namespace scanlume::service {

using namespace platform;

int ServiceProgram::main() {
  auto connected = manager_.startServiceCtrlDispatcher(kServiceName, [this] { serviceMain(); });
  if (connected) return 0;
  if (connected.error() == kErrorFailedServiceControllerConnect) {
    supervisor_.runChildren();
    return 0;
  }
  (void)serviceLogf(supervisor_.log(), "StartServiceCtrlDispatcherW failed: {}", connected.error());
  return 0;
}

void ServiceProgram::serviceMain() {
  ServiceStatusHandle* handle = manager_.registerServiceCtrlHandler(
      kServiceName, [this](uint32_t control) { return serviceHandler(control); });
  if (handle == nullptr) return;
  // Must be set before the first report, which would otherwise be dropped.
  status_ = handle;
  report(kServiceStartPending, 0, 10000);
  report(kServiceRunning, kServiceAcceptStop | kServiceAcceptShutdown, 0);
  supervisor_.runChildren();
  report(kServiceStopped, 0, 0);
}

uint32_t ServiceProgram::serviceHandler(uint32_t control) {
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    // Goes before requestStop, which can let the loop return and serviceMain report
    // kServiceStopped.
    report(kServiceStopPending, 0, 8000);
    supervisor_.requestStop();
  }
  return kNoError;
}

void ServiceProgram::report(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint) {
  ServiceStatusHandle* handle = status_.load();
  if (handle == nullptr) return;
  handle->setServiceStatus(ServiceStatus{.ServiceType = kServiceWin32OwnProcess,
                                         .CurrentState = state,
                                         .ControlsAccepted = controlsAccepted,
                                         .WaitHint = waitHint});
}

}  // namespace scanlume::service
