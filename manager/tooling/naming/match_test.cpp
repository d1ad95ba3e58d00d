/*
 * Checks the two parts of the matching that need no fleet: reading a device's addresses through
 * the fake adb, and telling from a single record whether it may be an Agent.
 */
#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "manager/tooling/adb/adb_test_support.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {
namespace {

using testing::AdbKitTest;

TEST_F(AdbKitTest, DeviceIPv4ListsEachOutsideAddressOnce) {
  adb.addDevice("R1").setAddresses({{"wlan0", "192.168.1.23/24"},
                                    {"eth0", "192.168.1.23/24"},
                                    {"rmnet0", "10.64.0.5/30"},
                                    {"tun0", "127.0.0.2/8"}});
  // The repeat on eth0 and the loopback address on tun0 drop out; what stays keeps the device's
  // order.
  EXPECT_EQ(deviceIPv4(kit, adbPath(), "R1"),
            (std::vector<std::string>{"192.168.1.23", "10.64.0.5"}));
  // No device has this serial, so there is nothing to read.
  EXPECT_TRUE(deviceIPv4(kit, adbPath(), "GONE").empty());
}

TEST(USBAgentCandidateTest, AgentsAreToldByIdVersionOrType) {
  const struct {
    std::string record;
    bool candidate;
  } cases[] = {
      {R"({"device_id":" Agent-1"})", true},
      {R"({"device_id":"store-CC600-AGENT-x"})", true},
      {R"({"agent_version":"3.2"})", true},
      {R"({"agent_version":"<nil>"})", false},
      {R"({"agent_version":null})", false},
      {R"({"device_type":" AGENT "})", true},
      {R"({"device_type":"android_agent"})", false},
      {R"({"device_id":"mk500-1"})", false},
  };
  for (const auto& c : cases) {
    // The records leave out most members, so each case also shows that absent ones are tolerated.
    EXPECT_EQ(isUSBAgentCandidate(json::parse(c.record).value().asObject()), c.candidate)
        << c.record;
  }
}

}  // namespace
}  // namespace scanlume::manager
