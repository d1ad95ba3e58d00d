#pragma once

// This test program run again as a child process for one selected test, with variables added to
// its environment: for tests that need a second process (its own library binding, its own file
// locks, its own process-wide values).
//
// A child's body is a test of a suite whose name ends in "Child":
//
//   TEST(InboxClaimChild, ClaimUntilEmpty) { ... reads its environment, prints "key=[value]" ... }
//
//   ChildTest child("InboxClaimChild.ClaimUntilEmpty", {{"SCANLUME_TEST_DB", path}});
//   auto outcome = child.wait();   // exit code and standard output
//
// The test programs' main leaves such suites out unless the program runs as a child, so they
// neither run nor show as skipped in a normal run.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

namespace scanlume::testsupport {

// Set in a program started by ChildTest.
inline constexpr std::string_view kChildVariable = "SCANLUME_TEST_CHILD";

bool isChild();

class ChildTest {
 public:
  ChildTest(const std::string& testName, const std::map<std::string, std::string>& env);
  ~ChildTest();
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  struct Outcome {
    int exitCode = -1;  // -1: ended by a signal
    std::string output;
  };

  // Reads the child's standard output to its end and waits for it.
  Outcome wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The text a child printed between "<key>=[" and "]\n".
std::string reported(const std::string& output, const std::string& key);

}  // namespace scanlume::testsupport
