/*
 * Forks and execs the relay as a direct child, then reads its process figures and polls for its
 * end by the pid that the start returned.
 */
#include "bench/vncrelay/relay_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "testing/support/process_memory.h"
#include "testing/support/program.h"

namespace scanlume::benchsupport {

pid_t startRelay(const std::string& binary, const std::string& edgeStatusUrl,
                 const RelayChildOptions& options) {
  // The three settings below overwrite entries of the same name in the caller's map.
  std::map<std::string, std::string> set = options.environment;
  set["SCANLUME_VNC_RELAY_EDGE_STATUS_URL"] = edgeStatusUrl;
  set["SCANLUME_VNC_RELAY_STATUS_LISTEN"] = options.statusListen;
  set["SCANLUME_VNC_RELAY_ALLOW_LOOPBACK_TARGETS"] = "1";
  std::vector<std::string> environment = testsupport::environmentWith(set);
  // These pointers reach into the strings of `environment`, which must stay unchanged until
  // execve.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  const rlimit addressSpace{options.addressSpace, options.addressSpace};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (options.addressSpace != 0 && ::setrlimit(RLIMIT_AS, &addressSpace) != 0) ::_exit(126);
    // The mounts turn private before the bind, or it could propagate to the parent's namespace.
    if (!options.resolvConf.empty() &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(options.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(125);
    }
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // A child that fails after the fork still yields a pid here, and exits with 125, 126 or 127.
  return pid;
}

std::uint64_t statusFigure(pid_t pid, std::string_view name) {
  return testsupport::statusFigure(std::to_string(pid), name);
}

// waitpid gives 0 while the child runs; the call that finds it ended also reaps it.
bool alive(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

}  // namespace scanlume::benchsupport
