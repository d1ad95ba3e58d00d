#pragma once

// Shared by the supervisor's tests: a scratch folder, waiting for what other processes do, and
// reading what they leave behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::service::testing {

using ScratchFolder = testsupport::TempDir;
using testsupport::freeLoopbackPort;

// Checks `ready` every few milliseconds until it holds; false after a bound far beyond what any
// step here needs, so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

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
