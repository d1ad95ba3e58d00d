// The walk-through of the helper against the simulated MK500 that the README links to, run as
// it is written: the commands are read from the document itself, so that the two cannot drift
// apart.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/files/files.h"
#include "testing/mk500sim/simulated_terminal.h"
#include "testing/support/temp_dir.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {
namespace {

namespace fs = std::filesystem;
namespace mk500 = scanlume::testing::mk500;

constexpr std::string_view kSection = "\n## The Windows CE helper against a simulated MK500\n";
constexpr std::string_view kFence = "\n```\n";

// The first block of commands in the document's section on the helper; empty when it has none.
std::string walkThrough(const std::string& document) {
  const std::size_t section = document.find(kSection);
  if (section == std::string::npos) return {};
  const std::size_t open = document.find(kFence, section);
  const std::size_t nextSection = document.find("\n## ", section + kSection.size());
  if (open == std::string::npos || open > nextSection) return {};
  const std::size_t begin = open + kFence.size();
  const std::size_t close = document.find(kFence, begin);
  if (close == std::string::npos) return {};
  return document.substr(begin, close + 1 - begin);
}

// Whether every program the simulated terminal started has ended: each holds the running file
// shared while it runs.
bool everyProgramEnded(const fs::path& terminal) {
  const int running = ::open(mk500::SimulatorFolder{terminal}.running().c_str(), O_RDWR | O_CLOEXEC);
  if (running < 0) return false;
  const bool ended = ::flock(running, LOCK_EX | LOCK_NB) == 0;
  ::close(running);
  return ended;
}

TEST(StandInsWalkThrough, RunsAsWritten) {
  const auto document = files::readFile(SCANLUME_WALK_THROUGH_DOCUMENT);
  ASSERT_TRUE(document) << document.error().message;
  const std::string commands = walkThrough(*document);
  ASSERT_NE(commands.find("scanlume-wince-helper deploy "), std::string::npos) << commands;

  // A checkout of its own, whose release build is this build.
  testsupport::TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  fs::create_directories(checkout / "build");
  fs::create_directory_symlink(SCANLUME_BUILD_DIR, checkout / "build" / "release");
  const fs::path script = dir.path() / "walk-through.sh";
  ASSERT_TRUE(files::writeFileAtomic(script, commands, 0644));

  // The reader stops at the first command that fails.
  const mk500::ProgramRun run = mk500::runProgram(
      "/bin/bash", {"-c", "cd \"$0\" && exec bash -e \"$1\"", checkout.string(), script.string()});
  const fs::path terminal = checkout / "var" / "mk500";
  const bool ended = everyProgramEnded(terminal);
  mk500::switchOffTerminal(terminal);
  ASSERT_EQ(run.exitCode, 0) << commands << run.out << run.err;
  // The walk-through's end leaves nothing of the terminal running, and the terminal ready to
  // start its programs again.
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fs::exists(mk500::SimulatorFolder{terminal}.powerOff()));
  EXPECT_NE(run.out.find("\nconnected: WMDC/RAPI connection is ready\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nverify: Agent 31.10 is the running process\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(files::readFile(mk500::localPath(terminal, paths::kAgentLog)).value_or(""),
            "Agent 31.10 started\r\n");
  // inspect's report, the last line.
  EXPECT_TRUE(run.out.ends_with(
      R"("agent_log_tail":"Agent 31.10 started","detail":"RAPI готов; app=true updater=true ini=true"})"
      "\n"))
      << run.out;
}

}  // namespace
}  // namespace scanlume::wince
