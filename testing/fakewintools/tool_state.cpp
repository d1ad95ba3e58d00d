/*
 * Holds the file handling behind the fake tools: finding the state folder, logging a run, and
 * listing processes. Files are the only link between the programs, so a listed process may have
 * ended since and is checked at each read.
 */
#include "testing/fakewintools/tool_state.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace scanlume::testing::wintools {

std::filesystem::path stateFolder() {
  const char* folder = std::getenv(kStateVariable);
  return folder ? folder : ".";
}

void recordCall(const char* program, int argc, char** argv) {
  // Without a test's state folder nobody reads the record: none is left in the working folder.
  if (!std::getenv(kStateVariable)) return;
  std::string line = program;
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  std::ofstream(stateFolder() / "calls.log", std::ios::app) << line << "\n";
}

namespace {

// Signal 0 only tests whether the process exists. Ids of 0 or below are refused first, because
// kill() would take them as process groups; a file name that is no number also gives 0.
bool running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // The state letter follows the command name's closing parenthesis in /proc/<pid>/stat.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is sought because a command name may contain one itself: in "7 (a) b) Z
  // 1" the state is Z, two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

std::vector<ListedProcess> liveProcesses(const std::filesystem::path& state) {
  std::vector<ListedProcess> processes;
  std::error_code ec;
  // With the error code given, a missing folder yields an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(state / "processes", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (!running(pid)) continue;
    std::ifstream in(entry.path());
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    processes.push_back({pid, image});
  }
  return processes;
}

}  // namespace scanlume::testing::wintools
