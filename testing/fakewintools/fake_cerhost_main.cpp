// The remote-display program CeRHost.exe: lists itself as a running process and stays until it
// is ended. Its window, where a test wants one, is the test's fake window system's.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fakewintools/tool_state.h"

namespace wintools = scanlume::testing::wintools;

int main(int argc, char** argv) {
  wintools::recordCall("CeRHost.exe", argc, argv);
  const auto processes = wintools::stateFolder() / "processes";
  std::filesystem::create_directories(processes);
  std::ofstream(processes / std::to_string(::getpid())) << "CeRHost.exe";
  for (;;) ::pause();
}
