#pragma once

// The service manager as a service program sees it: the connection of the main thread to the
// dispatcher, the control handler, and the status reports.
//
// Windows has the real one. Here a stand-in plays it when SCANLUME_SERVICE_CONTROL names a
// folder:
//   status              each report appended as one line:
//                       "ServiceType=16 CurrentState=2 ControlsAccepted=0 Win32ExitCode=0
//                        ServiceSpecificExitCode=0 CheckPoint=0 WaitHint=10000"
//   control             a FIFO (made when missing); each line written to it is one control code
//                       in decimal, handed to the control handler in order
//   dispatcher-error    when present, the connection fails with the decimal code it holds
//   refuse-registration when present, the control handler's registration fails
// Without the variable the process counts as not started by the service manager: the
// connection fails with code 1063, as on Windows for a program started from a console.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::platform {

inline constexpr settings::Setting kServiceControlFolder{"SCANLUME_SERVICE_CONTROL", ""};

// The service status record, fields in the service manager's order.
struct ServiceStatus {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;  // milliseconds

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptShutdown = 4;

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

inline constexpr uint32_t kNoError = 0;
// The dispatcher connection's failure when the process was not started by the service manager.
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

// Where a registered service sends its status reports.
class ServiceStatusHandle {
 public:
  virtual ~ServiceStatusHandle() = default;
  virtual bool setServiceStatus(const ServiceStatus& status) = 0;
};

class ServiceManager {
 public:
  using ServiceMain = std::function<void()>;
  // Receives a control code; returns the platform's result code.
  using ControlHandler = std::function<uint32_t(uint32_t control)>;

  virtual ~ServiceManager() = default;

  // Connects the calling thread to the dispatcher, which runs `serviceMain` on a thread of its
  // own and hands controls to the registered handler on the calling thread. Returns once the
  // service function has returned; the failure code when the connection fails.
  virtual std::expected<void, uint32_t> startServiceCtrlDispatcher(std::string_view serviceName,
                                                                   ServiceMain serviceMain) = 0;

  // Registers the control handler of the service; the handle for its status reports, or none
  // when the registration fails. The handle lives as long as the manager.
  virtual ServiceStatusHandle* registerServiceCtrlHandler(std::string_view serviceName,
                                                          ControlHandler handler) = 0;
};

// The machine's service manager (the stand-in described above on this platform).
std::unique_ptr<ServiceManager> openServiceManager();

}  // namespace scanlume::platform
