#pragma once

// A program started under this test's trace and held once its first bind of a TCP port
// returns: in the moment between taking an address and listening on it, the moment into which
// another start of the same program can fall.
//
//   HeldStart late(SCANLUME_MANAGER_CORE_BIN, env, port);
//   if (!late.held()) GTEST_SKIP() << late.why();
//   ...                                    // start the other, look at the files
//   auto status = late.release();          // runs on, no longer traced
//
// Tracing is the kernel's own stop at a system call, so the order it makes does not depend on
// how fast either program runs.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scanlume::testsupport {

class HeldStart {
 public:
  HeldStart(const std::string& path, const std::map<std::string, std::string>& env,
            std::uint16_t port);
  ~HeldStart();  // kills what still runs
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;

  // Whether the program is held just after its bind of the port.
  bool held() const { return held_; }
  // Why it is not: tracing is not allowed here, or the program ended or never bound the port.
  const std::string& why() const { return why_; }

  // Lets the held program run on untraced and waits (a bound far beyond any start) for it to
  // end by itself; its exit status, none when a signal ended it or it did not end.
  std::optional<int> release();

 private:
  // Runs the program from one system-call stop to the next until the bind of the port returns.
  void runToBindOf(std::uint16_t port);
  void kill();

  pid_t pid_ = -1;
  bool held_ = false;
  bool reaped_ = false;
  std::string why_;
};

}  // namespace scanlume::testsupport
