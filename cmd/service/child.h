#pragma once

// One started child of the supervisor: its process, the copy of its output into
// "<program file>.log" in the data folder, and the watcher that reports its end.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service/output_copy.h"
#include "cmd/service/service_log.h"
#include "internal/log/rotating_log.h"
#include "internal/platform/child_process.h"

namespace scanlume::service {

inline constexpr std::string_view kDataFolderVariable = "SCANLUME_CONNECTOR_DATA";

// The end of one slot of a cycle.
struct ChildExit {
  std::filesystem::path program;
  // None when the child did not start.
  std::optional<platform::ExitStatus> status;
  std::vector<std::string> lastLines;
};

class RunningChild {
 public:
  using ExitSink = std::function<void(ChildExit)>;

  // Starts the program with no arguments in `workingFolder`, with `environment` and the data
  // folder in SCANLUME_CONNECTOR_DATA. `onExit` hears once, from the watcher's thread, when the
  // process has ended and its output has been copied. None (after a line in the supervisor's
  // log) when the program file cannot be examined or does not start.
  static std::unique_ptr<RunningChild> startChild(const std::filesystem::path& program,
                                                  const std::filesystem::path& workingFolder,
                                                  const platform::Environment& environment,
                                                  const ServiceLog& serviceLog, ExitSink onExit);

  // Waits for the watcher: call only once the process has ended or been terminated.
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t id() const { return process_->id(); }
  void terminate() { process_->terminate(); }
  // Whether the watcher has reported the end.
  bool finished() const { return finished_.load(); }

 private:
  RunningChild(std::filesystem::path program, std::unique_ptr<platform::ChildProcess> process,
               std::filesystem::path logFile);
  void watchChild(ExitSink onExit);

  const std::filesystem::path program_;
  std::unique_ptr<platform::ChildProcess> process_;
  log::RotatingLog log_;
  OutputTail tail_;
  std::atomic<bool> finished_{false};
  std::thread watcher_;
};

}  // namespace scanlume::service
