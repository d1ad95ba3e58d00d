#pragma once

// Callers that are not on loopback, for tests of routes that judge the caller's address: a
// network namespace of the test's own in which extra addresses sit on the loopback interface.

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace scanlume::httpserver::testing {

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
