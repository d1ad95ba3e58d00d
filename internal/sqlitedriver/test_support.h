#pragma once

// For tests of the driver and of the stores built on it: a scratch folder, and this test
// program run again as a child process for one selected test (a separate process has its own
// library binding and its own SQLite file locks).

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace scanlume::sqlite::testing {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "scanlume-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A folder in memory where the machine has one: for tests about locking, not durability, whose
// many synced commits would otherwise wait on the disk.
inline std::filesystem::path memoryBackedBase() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Set in a child started by ChildTest; tests meant only for children skip without it.
inline bool isChild() {
  return std::getenv("SCANLUME_TEST_CHILD") != nullptr;
}

// This test program, started with only `testName` selected and `env` added to the environment.
// Its standard output is collected by wait().
class ChildTest {
 public:
  ChildTest(const std::string& testName, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.emplace_back("SCANLUME_TEST_CHILD=1");
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + testName;
    char* argv[] = {self.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  struct Outcome {
    int exitCode = -1;
    std::string output;
  };

  Outcome wait() {
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The text a child printed between "<key>=[" and "]".
inline std::string reported(const std::string& output, const std::string& key) {
  const std::string start = key + "=[";
  const auto begin = output.find(start);
  if (begin == std::string::npos) return "<missing " + key + ">";
  const auto end = output.find("]\n", begin);
  return output.substr(begin + start.size(), end - begin - start.size());
}

}  // namespace scanlume::sqlite::testing
