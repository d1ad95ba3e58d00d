/*
 * Starts this same executable again with a filter for one test and collects what it prints through
 * a pipe. The constructor spawns the child and keeps the read end; wait() drains it, closes it and
 * reaps the child. An open out_ means that wait() is still due, which is how the destructor knows
 * whether to call it.
 */
#include "testing/support/child_test.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "testing/support/program.h"

namespace scanlume::testsupport {

bool isChild() {
  return std::getenv(std::string(kChildVariable).c_str()) != nullptr;
}

ChildTest::ChildTest(const std::string& testName, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on standard output loses the close-on-exec flag, while both original pipe ends close
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  std::map<std::string, std::string> set = env;
  set[std::string(kChildVariable)] = "1";
  std::vector<std::string> environment = environmentWith(set);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {self.data(), filter.data(), nullptr};
  if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
}

ChildTest::~ChildTest() {
  if (out_ >= 0) wait();
}

ChildTest::Outcome ChildTest::wait() {
  Outcome outcome;
  char buffer[4096];
  // Read to the end before waitpid: a child that fills the pipe would block on its write and never
  // exit.
  for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
  ::close(out_);
  out_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

std::string reported(const std::string& output, const std::string& key) {
  const std::string start = key + "=[";
  const auto begin = output.find(start);
  if (begin == std::string::npos) return "<missing " + key + ">";
  const auto end = output.find("]\n", begin);
  // For "key=[7]\n" the start is 5 long and "]" stands at 6, so 6 - 0 - 5 gives the one character
  // "7".
  return output.substr(begin + start.size(), end - begin - start.size());
}

}  // namespace scanlume::testsupport
