#pragma once

// One of the system's programs run by a test: started with variables added to the environment,
// waited for until it listens on its port, and ended by its process id.
//
//   ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN, {{"SCANLUME_CONNECTOR_DATA", dir}, ...});
//   ASSERT_TRUE(connector.waitUntilListening(port));
//   ...                      // the destructor kills what still runs
//
// The child's arguments and environment are built before it is started, never in the child:
// between fork and exec a threaded test process may call only what is async-signal-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scanlume::testsupport {

// This process's environment ("NAME=value" entries) with `set` put over it and the names in
// `unset` taken out.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset = {});

// Whether the process has a TCP socket of its own listening on the port (IPv4 or IPv6): a
// listening socket of that port in /proc/net/tcp{,6} whose inode is among the process's open
// descriptors. A connection to the port could not tell: it may be accepted by another process,
// or, with nothing listening, be joined to itself.
bool listensOn(pid_t pid, std::uint16_t port);

// The connections made to the process's listening sockets of the port and not yet accepted
// (the queue column that /proc/net/tcp shows for a listener).
std::size_t waitingConnections(pid_t pid, std::uint16_t port);

// The ports of the process's own UDP sockets (IPv4 or IPv6), from the same tables.
std::set<std::uint16_t> udpPortsOf(pid_t pid);

class ProgramUnderTest {
 public:
  // The program at `path`, without arguments, in the test's environment with `env` over it.
  ProgramUnderTest(const std::string& path, const std::map<std::string, std::string>& env);
  // `argv` (the program's path first) with exactly the given environment.
  ProgramUnderTest(const std::vector<std::string>& argv, const std::vector<std::string>& envp);
  ~ProgramUnderTest();
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program listens on the loopback port (listensOn) before it ends. Gives up after
  // a bound far beyond any start-up (a program that never listens fails the test, not hangs it).
  bool waitUntilListening(std::uint16_t port);

  // Waits, up to the same bound, for the program to end by itself; its exit status, none when a
  // signal ended it or it did not end.
  std::optional<int> waitForExit();
  // Waits, up to the same bound, for the program to end; whether a signal ended it.
  bool endedBySignal();
  // Whether the program has ended (it is reaped then); does not wait.
  bool hasEnded();

  // Kills the program (SIGKILL) and reaps it; harmless once it has ended.
  void kill();

 private:
  // Whether the program was started (it may have ended since).
  bool started() const { return pid_ > 0; }
  // Waits up to the bound for the program to end and reaps it; its wait status, none while it
  // runs.
  std::optional<int> waitForEnd();
  // Reaps the program if it has ended.
  void reap();

  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status, once reaped
};

}  // namespace scanlume::testsupport
