#pragma once

// The layer every Android operation of the desktop manager stands on: programs run with a
// deadline, adb commands for one device, waiting for the device, telling a transient loss of the
// USB link from a real failure and recovering from it once, copying files to the device, its
// crash lines, and output shortened for logs. Every call blocks its caller (a job's task or a
// request handler) and keeps no state; the one local ADB server is all the calls share.
//
//   AdbKit kit{.clock = manager.clock(), .jobs = manager.jobs};
//   if (auto ready = waitForAdbDevice(kit, job.get(), adbPath, serial, 30s); !ready) ...
//   auto out = adbRetryOnce(kit, adbPath, serial, "настройка Agent", 20s, notes, {"shell", ...});

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adb/adb.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager {

// What the kit uses: the clock of its deadlines and pauses, the job registry its job lines go
// to, the Agent's package id (its control broadcasts are formed from it), and the stop of the
// job it works for: a stop request kills the running command and ends every wait at once (a
// wait for the device then fails with kind aborted).
struct AdbKit {
  clock::Clock& clock;
  JobRegistry& jobs;
  std::string agentPackage = adb::kAgentPackage.value();
  std::stop_token stop{};
};

// A program's standard output and error together, bytes as they came, and its failure. Both are
// always there: callers look for words in the output of a failed command too.
struct CommandResult {
  std::string output;
  std::optional<Error> error;
};

// The program with the arguments as they are (no command shell), under the manager's own
// environment and folder. At the deadline it is killed: the error is "таймаут команды" (kind
// timeout) and the output what it wrote so far; otherwise the start failure or the exit status.
// A stop request on `stop` kills it too.
CommandResult runCommand(clock::Clock& clock, clock::Duration timeout,
                         const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, std::stop_token stop = {});

// runCommand of adb for one device: "-s", the serial, then the arguments (those after "shell"
// quoted for the device's shell).
CommandResult adbDevice(const AdbKit& kit, clock::Duration timeout,
                        const std::filesystem::path& adbPath, std::string_view serial,
                        const std::vector<std::string>& arguments);

// Asks "get-state" (8 s each, every 1.2 s) until the device answers "device" or the waiting time
// is up; then "ADB devices: <list>" goes to the job, and the error (kind unavailable) is
// "ADB-устройство <serial> не найдено (<last get-state output>)".
Result<void> waitForAdbDevice(const AdbKit& kit, Job* job, const std::filesystem::path& adbPath,
                              std::string_view serial, clock::Duration wait);

// "push" of the file, at most three attempts, each after the device is back (30 s); between
// attempts the ADB server is started again and 2 s pass. The last attempt's result.
CommandResult adbPush(const AdbKit& kit, const std::filesystem::path& adbPath,
                      std::string_view serial, const std::filesystem::path& localPath,
                      std::string_view devicePath);

// The output and error's text hold one of adb's words for a lost link; also for a command that
// succeeded ("closed" in a broadcast's output).
bool isTransientAdbError(std::string_view output, const std::optional<Error>& error);

// The device back within 6 s, or after the ADB server is restarted within the waiting time;
// the two steps are noted in `notes` only (the stage name is a Russian phrase for them).
Result<void> awaitAdbReturn(const AdbKit& kit, const std::filesystem::path& adbPath,
                            std::string_view serial, std::string_view stage, clock::Duration wait,
                            std::vector<std::string>& notes);

// adbDevice; when its result looks like a lost link, the device is awaited (180 s) and the
// command runs once more, whose result is the result.
CommandResult adbRetryOnce(const AdbKit& kit, const std::filesystem::path& adbPath,
                           std::string_view serial, std::string_view stage, clock::Duration timeout,
                           std::vector<std::string>& notes,
                           const std::vector<std::string>& arguments);

// The error lines of AndroidRuntime and ActivityManager among the device log's last 180 lines,
// shortened; empty when none can be read.
std::string logcatErrors(const AdbKit& kit, const std::filesystem::path& adbPath,
                         std::string_view serial);

// White space folded to single blanks; above 700 bytes cut at the last whole character within
// them, followed by "…".
std::string shortOutput(std::string_view text);

// The device within 8 s as it is; else the local ADB server is killed and started again and the
// device awaited for the waiting time (with job lines when a job is given).
Result<void> restartAdbAndWait(const AdbKit& kit, Job* job, const std::filesystem::path& adbPath,
                               std::string_view serial, clock::Duration wait);

}  // namespace scanlume::manager
