// taskkill.exe /PID <id> /T /F: ends a listed process and answers as Windows does.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/fakewintools/tool_state.h"

namespace wintools = scanlume::testing::wintools;

// Kills only a process that the state folder lists as live, so a stray id cannot hit an unrelated
// program. Without /PID the id stays 0, which liveProcesses() never returns, and the run ends with
// the "not found" answer and status 128.
int main(int argc, char** argv) {
  wintools::recordCall("taskkill.exe", argc, argv);
  pid_t pid = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "/PID") pid = static_cast<pid_t>(std::atol(argv[i + 1]));
  }
  for (const auto& process : wintools::liveProcesses()) {
    if (process.pid != pid) continue;
    ::kill(pid, SIGKILL);
    std::printf(
        "SUCCESS: The process with PID %d (child process of PID 1) has been terminated.\r\n",
        static_cast<int>(pid));
    return 0;
  }
  std::fprintf(stderr, "ERROR: The process \"%d\" not found.\r\n", static_cast<int>(pid));
  return 128;
}
