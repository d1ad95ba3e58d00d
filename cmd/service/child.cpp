/*
 * Starts a child process and follows it to its end on a thread of its own. startChild checks the
 * program file, starts the process and hands the object to watchChild, which copies the output,
 * waits for the exit status and reports both through onExit.
 */
#include "cmd/service/child.h"

namespace scanlume::service {

namespace fs = std::filesystem;

std::unique_ptr<RunningChild> RunningChild::startChild(const fs::path& program,
                                                       const fs::path& workingFolder,
                                                       const platform::Environment& environment,
                                                       const ServiceLog& serviceLog,
                                                       ExitSink onExit) {
  // scripts/run-system reads both lines of a failed start by their first word.
  std::error_code error;
  if (!fs::exists(fs::status(program, error)) || error) {
    (void)serviceLogf(serviceLog, "missing {}", program.string());
    return nullptr;
  }
  const fs::path& dataFolder = serviceLog.dataFolder();
  auto process = platform::ChildProcess::start({
      .program = program,
      .workingFolder = workingFolder,
      .environment = platform::withVariable(environment, kDataFolderVariable, dataFolder.string()),
  });
  if (!process) {
    (void)serviceLogf(serviceLog, "start {}: {}", program.string(), process.error().message);
    return nullptr;
  }
  std::unique_ptr<RunningChild> child(new RunningChild(
      program, std::move(*process), dataFolder / (program.filename().string() + ".log")));
  // Started once the object is complete; the raw pointer stays valid because the destructor joins
  // this thread.
  child->watcher_ = std::thread([raw = child.get(), onExit = std::move(onExit)]() mutable {
    raw->watchChild(std::move(onExit));
  });
  return child;
}

RunningChild::RunningChild(fs::path program, std::unique_ptr<platform::ChildProcess> process,
                           fs::path logFile)
    : program_(std::move(program)),
      process_(std::move(process)),
      log_(std::move(logFile), kCutNotice) {}

RunningChild::~RunningChild() {
  // onExit runs on the watcher thread, so it must not destroy the child itself: the thread would
  // then be joining itself.
  if (watcher_.joinable()) watcher_.join();
}

void RunningChild::watchChild(ExitSink onExit) {
  // Copied to the end before the wait, so tail_ holds the child's last lines when the exit report
  // is built.
  copyOutput(*process_, log_, tail_);
  const platform::ExitStatus status = process_->wait();
  ChildExit exit{.program = program_, .status = status, .lastLines = tail_.lines()};
  // Finished before it is heard of, so that whoever hears it sees the child finished.
  finished_ = true;
  onExit(std::move(exit));
}

}  // namespace scanlume::service
