#include "bench/vncrelay/relay_child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

#include "testing/support/program.h"

namespace scanlume::benchsupport {

pid_t startRelay(const std::string& binary, const std::string& edgeStatusUrl) {
  std::vector<std::string> environment =
      testsupport::environmentWith({{"SCANLUME_VNC_RELAY_EDGE_STATUS_URL", edgeStatusUrl},
                                    {"SCANLUME_VNC_RELAY_STATUS_LISTEN", "127.0.0.1:0"},
                                    {"SCANLUME_VNC_RELAY_ALLOW_LOOPBACK_TARGETS", "1"}});
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace scanlume::benchsupport
