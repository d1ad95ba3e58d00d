#pragma once

// Callers that are not on loopback, for tests of routes that judge the caller's address: a
// network namespace of the test's own in which extra addresses sit on the loopback interface.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace scanlume::httpserver::testing {

// Whether this process may make a network namespace (root, or under unshare -r) and has the ip
// tool to set one up: tried in a child, which ends at once.
inline bool networkNamespacesAvailable() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::system("command -v ip >/dev/null 2>&1") == 0;
}

// Runs body on a thread of its own in a fresh network namespace, after the shell commands of
// setup have run there: listeners and connections the body makes live in that namespace only.
// Needs root, or a user namespace that maps the caller to root (unshare -r).
inline void inNetworkNamespace(const std::string& setup, const std::function<void()>& body) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno)
                    << " (run as root, or under unshare -r)";
      return;
    }
    // The shell is forked from this thread, so it configures this thread's namespace.
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    body();
  }).join();
}

}  // namespace scanlume::httpserver::testing
