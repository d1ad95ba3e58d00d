/*
 * Checks decoding of the Agent's STATUS reply on literal broadcast text, and the readers built on
 * it against a fake adb. The fixture supplies the kit, the fake devices and a clock whose recorded
 * pauses show how often a reader retried. Unreadable values are expected as empty strings or an
 * empty record, so the tests compare values and handle no errors.
 */
#include "manager/tooling/adb/device_readers.h"

#include <gtest/gtest.h>

#include "manager/tooling/adb/adb_test_support.h"

namespace scanlume::manager {
namespace {

using testing::AdbKitTest;
using testing::kTestAgent;

TEST(AgentStatusTest, DecodesTheObjectOfTheLastDataAndSkipsValuesOfAnotherKind) {
  // The first line carries an earlier data=" that must lose to the last one, and the name holds
  // braces of its own, so the object has to run to the last "}".
  const AgentStatus decoded = decodeAgentStatus(
      "Broadcasting: Intent { act=x.STATUS data=\"{ignored}\" }\n"
      "Broadcast completed: result=-1, data=\"{\"name\":\"Касса {1}\",\"token_set\":true,"
      "\"code_set\":\"yes\",\"package_version_code\":32,\"transport_last_ok_at\":1767225600123,"
      "\"heartbeat_last_ok_at\":1.5,\"agent_version\":3.2,\"device_id\":\"dev-R1\"}\"\n");
  // Fields left out here must keep their defaults: "yes" is no bool, 1.5 no integer and the bare
  // number 3.2 no string.
  EXPECT_EQ(decoded, (AgentStatus{.name = "Касса {1}",
                                  .device_id = "dev-R1",
                                  .token_set = true,
                                  .package_version_code = 32,
                                  .transport_last_ok_at = 1767225600123}));

  // In turn: no data at all, braces in the wrong order, braces around text that is no JSON, and
  // data without braces.
  for (const std::string_view empty : {"Broadcast completed: result=0\n", "data=\"}{\"",
                                       "data=\"{not json}\"", "data=\"auth_config_saved\""}) {
    EXPECT_EQ(decodeAgentStatus(empty), AgentStatus{}) << empty;
  }
}

TEST_F(AdbKitTest, TheAgentsStatusIsReadFromItsBroadcast) {
  addAgentDevice("R1", {{"agent_version", "3.2"}, {"name", "Касса 1"}, {"token_set", "true"}});
  const AgentStatus status = readAgentStatus(kit, adbPath(), "R1");
  EXPECT_EQ(status.agent_version, "3.2");
  EXPECT_EQ(status.package_version, "3.2");
  EXPECT_EQ(status.name, "Касса 1");
  EXPECT_TRUE(status.token_set);

  // No Agent on the device: nothing answers, the record is empty.
  adb.addDevice("R2");
  EXPECT_EQ(readAgentStatus(kit, adbPath(), "R2"), AgentStatus{});
}

TEST_F(AdbKitTest, PackageVersionAndAndroidIDAreEmptyWhenNoneCanBeRead) {
  const fakeadb::Device device = addAgentDevice("R1", {});
  EXPECT_EQ(packageVersion(kit, adbPath(), "R1", kTestAgent), "3.2");
  EXPECT_EQ(packageVersion(kit, adbPath(), "R1", "com.absent"), "");
  EXPECT_EQ(packageVersion(kit, adbPath(), "GONE", kTestAgent), "");

  EXPECT_EQ(androidID(kit, adbPath(), "R1"), "");  // the shell prints "null"
  // The capitals show that "null" is recognised in either case.
  device.putSetting("secure", "android_id", "NULL");
  EXPECT_EQ(androidID(kit, adbPath(), "R1"), "");
  device.putSetting("secure", "android_id", "8f1c2a");
  EXPECT_EQ(androidID(kit, adbPath(), "R1"), "8f1c2a");
  EXPECT_EQ(androidID(kit, adbPath(), "GONE"), "");
}

TEST_F(AdbKitTest, PackageVersionRetryWaitsOutALostLink) {
  addAgentDevice("R1", {});
  adb.addScenario("2\tdumpsys\toffline");
  EXPECT_EQ(packageVersionRetry(kit, adbPath(), "R1", kTestAgent), "3.2");
  // Two dumpsys calls meet the offline link and the third reads the version, hence two pauses.
  EXPECT_EQ(clock.pauses(), (std::vector<clock::Duration>{std::chrono::milliseconds(900),
                                                          std::chrono::milliseconds(900)}));
  adb.device("R1").setPackages({});
  EXPECT_EQ(packageVersionRetry(kit, adbPath(), "R1", kTestAgent), "");
  // With the package gone all four attempts come back empty. Pauses fall only between attempts, so
  // three join the two recorded above.
  EXPECT_EQ(clock.pauses().size(), 2u + 3u);
}

}  // namespace
}  // namespace scanlume::manager
