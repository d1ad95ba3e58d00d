#pragma once

// One USB-attached Android device reached through the ADB kit, with the job whose page the
// operation writes to (none for a probe or a route). The terminal tools' decisions are written
// against DeviceShell; this is the device they get outside tests.
//
//   AdbDeviceShell device(kit, adbPath, serial, job.get());
//   auto owner = ensureDeviceOwner(device, kit.agentPackage);
//   auto vnc = configureDroidVnc(manager.droidVnc, device);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manager/shell/data/jobs.h"
#include "manager/tooling/adb/adb_kit.h"
#include "manager/tooling/deviceshell/device_shell.h"

namespace scanlume::manager {

class AdbDeviceShell final : public DeviceShell {
 public:
  AdbDeviceShell(AdbKit kit, std::filesystem::path adbPath, std::string serial, Job* job = nullptr);

  // adbDevice for this device.
  ShellOutput run(clock::Duration timeout, const std::vector<std::string>& arguments) override;
  // restartAdbAndWait, its job lines on this device's job.
  Result<void> restartAndWait(clock::Duration wait) override;
  // shortOutput.
  [[nodiscard]] std::string brief(std::string_view output) const override;
  // Job lines and detail lines of this device's job; nothing without one.
  void jobLine(std::string_view text) override;
  void detailLine(std::string_view text) override;

  // adbPush: up to three attempts, each after the device is back in ADB.
  ShellOutput push(const std::filesystem::path& localPath, std::string_view devicePath);

  [[nodiscard]] const AdbKit& kit() const { return kit_; }
  [[nodiscard]] const std::filesystem::path& adbPath() const { return adbPath_; }
  [[nodiscard]] const std::string& serial() const { return serial_; }
  [[nodiscard]] Job* job() const { return job_; }

 private:
  AdbKit kit_;
  std::filesystem::path adbPath_;
  std::string serial_;
  Job* job_;
};

}  // namespace scanlume::manager
