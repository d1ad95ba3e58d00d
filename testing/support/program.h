#pragma once

// One of the system's programs run by a test: started with variables added to the environment,
// waited for until its listener answers, and ended by its process id.
//
//   ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN, {{"SCANLUME_CONNECTOR_DATA", dir}, ...});
//   ASSERT_TRUE(connector.waitUntilListening(port));
//   ...                      // the destructor kills what still runs

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scanlume::testsupport {

class ProgramUnderTest {
 public:
  ProgramUnderTest(const std::string& path, const std::map<std::string, std::string>& env);
  ~ProgramUnderTest();
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  pid_t pid() const { return pid_; }

  // Whether a connection to the loopback port succeeds before the program ends. Gives up after
  // a bound far beyond any start-up (a program that never listens fails the test, not hangs it).
  bool waitUntilListening(std::uint16_t port);

  // Waits for the program to end by itself; its exit status, none when a signal ended it.
  std::optional<int> waitForExit();

  // Kills the program (SIGKILL) and reaps it; harmless once it has ended.
  void kill();

 private:
  bool running() const { return pid_ > 0; }
  pid_t pid_ = -1;
};

}  // namespace scanlume::testsupport
