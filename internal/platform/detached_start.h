#pragma once

// A program started to run on its own, as the desktop manager starts the manager core: hidden
// (no console: its standard streams go nowhere), in a session of its own so that what ends the
// starter (a console's Ctrl-C, the end of its process group) does not reach it, holding none of
// the starter's descriptors beyond the standard streams, and never stopped or watched by the
// starter, which only collects its exit.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/platform/child_process.h"
#include "internal/sync/thread_start.h"

namespace scanlume::platform {

struct DetachedLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments{};
  // Empty: the starter's own.
  std::filesystem::path workingFolder{};
  Environment environment = processEnvironment();
  // A descriptor of the starter's that the program gets as its descriptor 3 (every other one
  // beyond the standard streams is closed), so that a program file held open can be started as
  // "/proc/self/fd/3"; -1 for none.
  int passedDescriptor = -1;
};

// The path by which a program started with passedDescriptor runs the file that descriptor holds.
inline constexpr const char* kPassedProgramPath = "/proc/self/fd/3";

// Starts the program with every signal at its default and none blocked; its process id. The
// start error ("fork/exec <program>: <reason>") when it cannot run.
Result<pid_t> startDetached(const DetachedLaunch& launch);

// Blocks until the started process has ended and collects its exit.
ExitStatus waitForEnd(pid_t pid);
// The same, looking every 100 ms on `clock`, until a stop is requested on `stop`: none then, and
// the process is left as it is.
std::optional<ExitStatus> waitForEnd(pid_t pid, std::stop_token stop, clock::Clock& clock);

// Collects the process's exit on a thread of its own once it ends, so that it leaves no zombie
// behind while the starter runs on. The thread ends with the process or with the starter. It is
// started through `start`, which turns a failed start into an error: the program already runs,
// so that failure is only logged, and the process stays uncollected until the starter ends.
void reapWhenEnded(pid_t pid, const sync::ThreadStarter& start = sync::startThread);

}  // namespace scanlume::platform
