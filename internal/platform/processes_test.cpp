#include "internal/platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "testing/support/eventually.h"
#include "testing/support/program.h"

namespace scanlume::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVariable = "SCANLUME_PROCESSES_TEST_DATA";

// Copies of a long-running program under a name of the test's own, started with or without
// the variable.
class EndProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("processes_test." + std::to_string(::getpid()));
    fs::create_directories(folder_);
    program_ = folder_ / name_;
    fs::copy_file("/bin/sleep", program_);
  }
  void TearDown() override {
    children_.clear();
    fs::remove_all(folder_);
  }

  // The program with the variable alone in its environment, or with none.
  pid_t start(const fs::path& program, std::optional<std::string> value) {
    std::vector<std::string> environment;
    if (value) environment.push_back(std::string(kVariable) + "=" + *value);
    return startWith({program.string(), "600"}, environment);
  }

  pid_t startWith(std::vector<std::string> argv, std::vector<std::string> environment = {}) {
    auto child = std::make_unique<testsupport::ProgramUnderTest>(std::move(argv), environment);
    const pid_t pid = child->pid();
    children_.emplace(pid, std::move(child));
    return pid;
  }

  // Whether the child was ended by a signal (reaped here); false while it still runs.
  bool killed(pid_t pid) { return children_.at(pid)->endedBySignal(); }

  // Waits until the child has replaced itself with the program, so /proc shows its name.
  static void waitForExec(pid_t pid, const fs::path& program) {
    EXPECT_TRUE(testsupport::eventually([&] {
      std::error_code error;
      return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error) == program;
    })) << "process "
        << pid << " did not start " << program;
  }

  std::string name_ = "scanlume-proc-" + std::to_string(::getpid());
  fs::path folder_;
  fs::path program_;
  std::map<pid_t, std::unique_ptr<testsupport::ProgramUnderTest>> children_;
};

TEST_F(EndProcessesTest, EndsOnlyTheProcessesOfTheNamedProgramThatBelong) {
  const fs::path otherProgram = folder_ / "other-program";
  fs::copy_file("/bin/sleep", otherProgram);
  const pid_t mine = start(program_, "/data/a");
  const pid_t otherInstallation = start(program_, "/data/b");
  const pid_t withoutVariable = start(program_, std::nullopt);
  const pid_t otherName = start(otherProgram, "/data/a");
  for (const auto& [pid, child] : children_) {
    waitForExec(pid, pid == otherName ? otherProgram : program_);
  }

  std::vector<std::optional<std::string>> asked;
  const auto ended = endProcesses(name_, kVariable, [&](std::optional<std::string_view> value) {
    asked.emplace_back(value);
    return value == "/data/a";
  });

  EXPECT_EQ(ended, std::vector<pid_t>{mine});
  EXPECT_TRUE(killed(mine));
  // The three processes of the program were judged, the variable's absence included.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::nullopt), asked.end());
  for (pid_t alive : {otherInstallation, withoutVariable, otherName}) {
    EXPECT_EQ(::kill(alive, 0), 0) << alive;
  }
}

TEST_F(EndProcessesTest, EndsTheNamedProgramsWhoseCommandLineHoldsTheText) {
  // tail follows a file named on its command line for as long as it is left running.
  fs::remove(program_);
  fs::copy_file("/usr/bin/tail", program_);
  const fs::path otherProgram = folder_ / "other-program";
  fs::copy_file("/usr/bin/tail", otherProgram);
  for (const char* profile : {"Profile-A", "Profile-B"}) {
    fs::create_directories(folder_ / profile);
    std::ofstream(folder_ / profile / "file").put('x');
  }
  const auto follow = [&](const fs::path& program, const char* profile) {
    return startWith({program.string(), "-f", (folder_ / profile / "file").string()});
  };
  const pid_t mine = follow(program_, "Profile-A");
  const pid_t otherProfile = follow(program_, "Profile-B");
  const pid_t otherName = follow(otherProgram, "Profile-A");
  for (const auto& [pid, child] : children_) {
    waitForExec(pid, pid == otherName ? otherProgram : program_);
  }

  const auto ended = endProcessesWithArgumentText(name_, (folder_ / "PROFILE-a").string());

  EXPECT_EQ(ended, std::vector<pid_t>{mine});
  EXPECT_TRUE(killed(mine));
  for (pid_t alive : {otherProfile, otherName}) EXPECT_EQ(::kill(alive, 0), 0) << alive;
}

TEST(ProcessRunsTest, TellsARunningProcessFromOneThatEnded) {
  EXPECT_TRUE(processRuns(::getpid()));
  EXPECT_TRUE(processRuns(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processRuns(child));
  EXPECT_FALSE(processRuns(0));
}

}  // namespace
}  // namespace scanlume::platform
