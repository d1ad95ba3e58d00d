#pragma once

// One USB-attached Android device as the terminal tools' decisions see it: commands run against
// it, the wait for it to come back to ADB, and the lines of the operation's job. The ADB command
// kit implements it for a serial and an optional job; tests play a device with a script.
//
//   auto state = deviceOwnerState(shell, agentPackage);
//   if (auto owner = ensureDeviceOwner(shell, agentPackage); !owner) return owner.error();

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::manager {

// A command's standard output and error together, and its failure. Both are kept: callers look
// for words in the output of a failed command too.
struct ShellOutput {
  std::string output;
  std::optional<Error> error;
};

class DeviceShell {
 public:
  virtual ~DeviceShell() = default;

  // adb's arguments after the device's serial ("shell", "dumpsys", ...), under a deadline.
  virtual ShellOutput run(clock::Duration timeout, const std::vector<std::string>& arguments) = 0;
  // The device back in ADB within the waiting time, restarting the local ADB server when it is
  // not there at once.
  virtual Result<void> restartAndWait(clock::Duration wait) = 0;
  // Command output shortened the one way the tools put it into messages and logs.
  [[nodiscard]] virtual std::string brief(std::string_view output) const = 0;
  // A line on the operation's job page, and a line for the event log only; nothing without a
  // job.
  virtual void jobLine(std::string_view text) = 0;
  virtual void detailLine(std::string_view text) = 0;
};

}  // namespace scanlume::manager
