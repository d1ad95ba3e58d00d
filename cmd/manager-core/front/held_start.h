#pragma once

// A program started under this test's trace and held once its bind of a TCP port returns, or
// once its listen on the socket it bound returns: the moments into which another start of the
// same program, or a client of the program, can fall.
//
//   HeldStart late(SCANLUME_MANAGER_CORE_BIN, env, port, HeldStart::At::bind);
//   if (late.traceRefused()) GTEST_SKIP() << late.why();
//   ASSERT_TRUE(late.held()) << late.why();
//   ...                                    // start the other, look at the files
//   late.detach();                         // runs on, no longer traced
//
// Tracing is the kernel's own stop at a system call, so the order it makes does not depend on
// how fast either program runs.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace scanlume::testsupport {

class HeldStart {
 public:
  // Where the program is held: just after its bind of the port, or just after its listen on
  // the socket that the bind named.
  enum class At { bind, listen };

  HeldStart(const std::string& path, const std::map<std::string, std::string>& env,
            std::uint16_t port, At at);
  ~HeldStart();  // kills what still runs
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program is held where it was to be.
  bool held() const { return held_; }
  // Whether this system refuses to let the test trace a child (EPERM): the only reason a test
  // may skip. Any other way of not being held (the program ended, or failed to bind or listen,
  // before it got there) is the program's fault, and fails the test.
  bool traceRefused() const { return traceRefused_; }
  // Whether the program's bind of the port failed: another program of the machine may have taken
  // the free port between its choice and the bind, and a start on a new one is no fault.
  bool portTaken() const { return portTaken_; }
  // Why it is not held.
  const std::string& why() const { return why_; }

  // Lets the held program run on untraced; whatever still runs is killed with this object.
  bool detach();

 private:
  // Runs the program from one system-call stop to the next until the call it is held after
  // returns.
  void runTo(std::uint16_t port, At at);
  // Records a failed ptrace call; errno tells whether tracing was refused.
  void traceFailed(const char* call);
  void kill();

  pid_t pid_ = -1;
  bool held_ = false;
  bool traceRefused_ = false;
  bool portTaken_ = false;
  bool reaped_ = false;
  std::string why_;
};

}  // namespace scanlume::testsupport
