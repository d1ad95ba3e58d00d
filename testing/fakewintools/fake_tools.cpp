/*
 * Sets up the state folder and names it in the environment, which child programs inherit; that is
 * how the separate tool programs and the test share calls, processes and services. Reading back
 * uses the stored path, not the environment.
 */
#include "testing/fakewintools/fake_tools.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "testing/fakewintools/tool_state.h"

namespace scanlume::testing {

using wintools::kStateVariable;

FakeWindowsTools::FakeWindowsTools() : state_(dir_.path()) {
  std::filesystem::create_directories(state_ / "processes");
  std::filesystem::create_directories(state_ / "services");
  ::setenv(kStateVariable, state_.c_str(), 1);
}

FakeWindowsTools::~FakeWindowsTools() {
  // The display program waits for ever, so it is ended here, while the folder that lists it still
  // exists: members are destroyed after this body.
  for (pid_t pid : running("CeRHost.exe")) ::kill(pid, SIGKILL);
  ::unsetenv(kStateVariable);
}

std::vector<std::string> FakeWindowsTools::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(state_ / "calls.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> FakeWindowsTools::running(std::string_view image) const {
  std::vector<pid_t> pids;
  for (const auto& process : wintools::liveProcesses(state_)) {
    if (process.image == image) pids.push_back(process.pid);
  }
  return pids;
}

void FakeWindowsTools::addService(std::string_view name) const {
  std::ofstream(state_ / "services" / std::string(name)) << "running";
}

}  // namespace scanlume::testing
