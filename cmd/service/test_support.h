#pragma once

// Shared by the supervisor's tests: a scratch folder, and reading what other processes leave
// behind.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::service::testing {

using ScratchFolder = testsupport::TempDir;
using testsupport::freeLoopbackPort;

// The file's lines without their line ends (CR LF or LF); none when it cannot be read.
std::vector<std::string> fileLines(const std::filesystem::path& path);

// The lines of the supervisor's own log with the time in front removed.
std::vector<std::string> serviceLogTexts(const std::filesystem::path& dataFolder);

// Whether the process no longer runs (gone, or ended and not yet reaped).
bool processGone(pid_t pid);

// The running processes whose parent is `parent`, with the file names of their programs.
struct ChildOf {
  pid_t pid;
  std::string program;
};
std::vector<ChildOf> runningChildrenOf(pid_t parent);

}  // namespace scanlume::service::testing
