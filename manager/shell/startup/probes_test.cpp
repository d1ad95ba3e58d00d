/*
 * Checks which addresses count as reachable, against one real listener and one peer that refuses.
 */
#include "manager/shell/startup/probes.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/ports.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;

TEST(TcpReachable, OnlyAnAddressWithAListenerIsReached) {
  const testsupport::TakenPort listening;
  const std::string port = std::to_string(listening.port());
  const testsupport::SilentPeer refusing(testsupport::SilentPeer::Ending::refuse);
  struct Case {
    std::string address;
    bool reached;
  };
  // The made-up name carries the listener's own port, so its refusal comes from the name and not
  // from a missing listener. The last two cases fail on the port before any connection is tried.
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {refusing.address(), false},
      // Names other than localhost are not looked up, and an address needs its port.
      {"scanlume.invalid:" + port, false},
      {"127.0.0.1", false},
      {"127.0.0.1:0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcpReachable(c.address, 5s), c.reached) << c.address;
  }
}

}  // namespace
}  // namespace scanlume::manager
