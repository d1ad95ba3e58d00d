/*
 * Ties the kit's free functions to one adb program, one serial and one optional job, so that code
 * written against the device interface need not carry them. Command results are moved field by
 * field into the interface's own output type, and without a job both kinds of line are dropped.
 */
#include "manager/tooling/adb/adb_device_shell.h"

namespace scanlume::manager {

AdbDeviceShell::AdbDeviceShell(AdbKit kit, std::filesystem::path adbPath, std::string serial,
                               Job* job)
    : kit_(std::move(kit)), adbPath_(std::move(adbPath)), serial_(std::move(serial)), job_(job) {}

ShellOutput AdbDeviceShell::run(clock::Duration timeout,
                                const std::vector<std::string>& arguments) {
  CommandResult result = adbDevice(kit_, timeout, adbPath_, serial_, arguments);
  return {.output = std::move(result.output), .error = std::move(result.error)};
}

Result<void> AdbDeviceShell::restartAndWait(clock::Duration wait) {
  return restartAdbAndWait(kit_, job_, adbPath_, serial_, wait);
}

std::string AdbDeviceShell::brief(std::string_view output) const {
  return shortOutput(output);
}

void AdbDeviceShell::jobLine(std::string_view text) {
  // The registry takes the job by reference here, so the null test has to come before the
  // dereference.
  if (job_) kit_.jobs.log(*job_, text);
}

void AdbDeviceShell::detailLine(std::string_view text) {
  if (job_) kit_.jobs.detail(job_, text);
}

ShellOutput AdbDeviceShell::push(const std::filesystem::path& localPath,
                                 std::string_view devicePath) {
  CommandResult result = adbPush(kit_, adbPath_, serial_, localPath, devicePath);
  return {.output = std::move(result.output), .error = std::move(result.error)};
}

}  // namespace scanlume::manager
