/*
 * Starts a program through posix_spawn in its own session and offers ways to collect its exit. The
 * setup object gathers the file actions, which the child carries out in the order they were added,
 * before the program runs. The caller then waits for the process id, with or without a stop
 * request, or hands it to a detached thread. An exit can be collected once, so one process id
 * should go to one of these.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "internal/log/log.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/spawn_posix.h"

namespace scanlume::platform {

Result<pid_t> startDetached(const DetachedLaunch& launch) {
  SpawnSetup setup(POSIX_SPAWN_SETSID);
  for (const int stream : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                     stream == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing of the starter's own: a listening socket kept open here would hold its port after
  // the starter has gone.
  if (launch.passedDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, launch.passedDescriptor, 3);
  }
  // Must follow the dup2, which may copy from a descriptor this closes. Closing starts at 4 to
  // keep the copy at 3, or at 3 when nothing was passed.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, launch.passedDescriptor >= 0 ? 4 : 3);
  if (!launch.workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingFolder.c_str());
  }
  std::vector<std::string> argv{launch.program.string()};
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environment = launch.environment;
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attributes,
                                    pointersTo(argv).data(), pointersTo(environment).data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (started != 0) {
    return fail("fork/exec " + launch.program.string() + ": " + std::strerror(started));
  }
  return pid;
}

ExitStatus waitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitStatus::fromWaitStatus(status);
}

std::optional<ExitStatus> waitForEnd(pid_t pid, std::stop_token stop, clock::Clock& clock) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return ExitStatus::fromWaitStatus(status);
    if (ended < 0 && errno != EINTR) return ExitStatus::fromWaitStatus(status);
    // Zero means still running. An interrupted waitpid skips the sleep and is tried again at once.
    if (ended == 0 && !clock.sleepFor(std::chrono::milliseconds(100), stop)) return std::nullopt;
  }
}

void reapWhenEnded(pid_t pid, const sync::ThreadStarter& start) {
  auto reaper = start([pid](std::stop_token) { waitForEnd(pid); });
  if (!reaper) {
    log::line("process {}: its exit is not collected: {}", pid, reaper.error().message);
    return;
  }
  // A jthread's destructor would join, holding the caller until the program ends.
  reaper->detach();
}

}  // namespace scanlume::platform
