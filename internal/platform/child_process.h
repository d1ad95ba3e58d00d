#pragma once

// A program of the system started by another and watched by it: no arguments and no window, an
// environment of the starter's choosing, standard input empty, standard output and standard
// error together through one pipe that the starter reads. Ended only through its own process
// id.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sync/mutex.h"

namespace scanlume::platform {

// What program files end in on this platform (".exe" on Windows).
inline constexpr std::string_view kProgramFileSuffix = "";

// Environment entries, "NAME=value" each.
using Environment = std::vector<std::string>;

// The calling process's own environment.
Environment processEnvironment();

// `environment` with "name=value" added at the end. Every entry whose name equals `name`
// ignoring letter case goes first: variable names are not case-sensitive on Windows, and the
// child must see this value and no inherited one.
Environment withVariable(Environment environment, std::string_view name, std::string_view value);

struct ExitStatus {
  // The process's exit code; none when a signal ended it.
  std::optional<int> code;
  int signal = 0;

  // "exit code 3" or "signal 9".
  std::string text() const;
  // From a status that waitpid gave.
  static ExitStatus fromWaitStatus(int status);
};

class ChildProcess {
 public:
  struct Launch {
    std::filesystem::path program;
    std::filesystem::path workingFolder;
    Environment environment;
  };

  // Starts the program with no signal blocked or ignored: what the program wants of them (a
  // write to a closed output pipe that fails instead of ending it, say) it sets for itself.
  static Result<std::unique_ptr<ChildProcess>> start(const Launch& launch);

  // Closes the reading end when still open; the process itself is left alone.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return pid_; }

  // Reads the next block of the child's output into `buffer`: its length, 0 once every writer
  // has closed the pipe. One reader at a time.
  Result<size_t> readOutput(std::span<char> buffer);
  // Closes the reading end early: the child's later writes fail.
  void closeOutput();

  // Blocks until the process has ended.
  ExitStatus wait();
  // Ends the process at once; nothing when it has already ended and been waited for, so that
  // a process id handed on to another process is never hit.
  void terminate();

 private:
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

  const pid_t pid_;
  int output_;
  sync::Mutex mu_;  // guards reaped_ and status_ against terminate()
  bool reaped_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
};

}  // namespace scanlume::platform
