#pragma once

// Forced termination of another program of the system, as the manager core does after a change
// of the source settings so that the supervisor starts the program again.
//
// On Windows the system ends every process of the program's image name; on POSIX systems,
// where several installations (and their tests) share one machine, only the processes that
// belong to the caller's installation are ended: those whose program file has the given name
// and whose environment variable says they serve the caller's data folder.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace scanlume::platform {

// Whether a process belongs to the caller, judged by the value of one environment variable
// (none when the process does not have it).
using BelongsByEnvironment = std::function<bool(std::optional<std::string_view> value)>;

// Ends at once (no chance to clean up) every running process whose program file is named
// `programName` and whose variable `envName` passes `belongs`. Processes that cannot be
// inspected are left alone. The ids of the processes ended.
std::vector<pid_t> endProcesses(std::string_view programName, std::string_view envName,
                                const BelongsByEnvironment& belongs);

// Ends at once every running process whose program file is named `programName` and whose
// command line holds `text`, ignoring letter case (the browser processes of one profile folder,
// say). The ids of the processes ended.
std::vector<pid_t> endProcessesWithArgumentText(std::string_view programName,
                                                std::string_view text);

// Whether a process with this id runs now (one of another account's counts). An id can be
// reused once its process has ended, so a true answer may name a later process.
bool processRuns(pid_t pid);

}  // namespace scanlume::platform
