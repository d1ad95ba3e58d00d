#pragma once

// The state the fake Windows tools share, in the folder named by SCANLUME_FAKE_WINTOOLS_STATE:
//   calls.log              one line per run: the program's name and its arguments, tab-separated
//   processes/<pid>        a running program's image name (written by the programs that run on)
//   services/<name>        a service the service manager knows

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace scanlume::testing::wintools {

inline constexpr const char* kStateVariable = "SCANLUME_FAKE_WINTOOLS_STATE";

std::filesystem::path stateFolder();
// Appends this run to calls.log when a state folder is named.
void recordCall(const char* program, int argc, char** argv);

struct ListedProcess {
  pid_t pid = 0;
  std::string image;
};
// The processes listed in the state folder that are still running (neither gone nor ended and
// waiting to be collected).
std::vector<ListedProcess> liveProcesses(const std::filesystem::path& state = stateFolder());

}  // namespace scanlume::testing::wintools
