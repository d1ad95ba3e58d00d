/*
 * Feeds sample command output to the owner parsers and compares what they make of it. The first
 * tests take single names and tokens; the later ones pass whole dumpsys and dpm texts to
 * ownerStateFrom and ownerFromDpmList. No device is needed, since these functions work on text
 * alone.
 */
#include "manager/tooling/deviceowner/owner_text.h"

#include <gtest/gtest.h>

namespace scanlume::manager {
namespace {

constexpr std::string_view kPackage = "com.scanlume.agent";

TEST(NormalizeComponent, WritesClassOutInLowerCase) {
  struct Case {
    std::string_view in, want;
  };
  // The first two rows must give the same result, though one is wrapped, padded and in another
  // case. The last has no slash, so it is lower-cased and gets no class.
  for (const Case& c : std::initializer_list<Case>{
           {"com.scanlume.agent/.AgentDeviceAdminReceiver",
            "com.scanlume.agent/com.scanlume.agent.agentdeviceadminreceiver"},
           {" ComponentInfo{COM.Scanlume.Agent/.AgentDeviceAdminReceiver} ",
            "com.scanlume.agent/com.scanlume.agent.agentdeviceadminreceiver"},
           {"\"com.x/com.x.Admin\",", "com.x/com.x.admin"},
           {"Com.X", "com.x"},
       }) {
    EXPECT_EQ(normalizeComponent(c.in), c.want) << c.in;
  }
}

TEST(FindComponentName, TakesTheFirstTokenThatReadsAsPackageAndClass) {
  struct Case {
    std::string_view in, want;
  };
  // Several rows put a misleading token first: a file path, a package without a dot, and "com.z/"
  // with no class. The search has to pass over these and take the next one that fits.
  for (const Case& c : std::initializer_list<Case>{
           {"admin=ComponentInfo{com.x/.Admin}", "com.x/.Admin"},
           {"User 0: admin=ComponentInfo{com.x/com.x.A},DeviceOwner", "com.x/com.x.A"},
           {"path /data/system/device_owner_2.xml then 'com.y/.B'", "com.y/.B"},
           {"nopackage/.Class com.z/ com.q/.Ok", "com.q/.Ok"},
           {"package=com.x", ""},
           {"", ""},
       }) {
    EXPECT_EQ(findComponentName(c.in), c.want) << c.in;
  }
}

TEST(OwnerState, ReadsTheOwnerFromEitherCommand) {
  // This help text mentions setting a device owner, yet must count as no answer at all.
  const std::string dpmHelp =
      "usage: dpm [subcommand] [options]\n"
      "dpm set-device-owner [ --user <USER_ID> ] [ --name <NAME> ] <COMPONENT>\n";
  struct Case {
    std::string_view name;
    std::string devicePolicy, dpm;
    bool ownerExists, agentIsOwner;
  };
  // The rows vary which command names the owner and how. In the last one the heading and eleven
  // empty lines fill the twelve-line section, so the admin on line thirteen is out of reach.
  for (const Case& c : std::initializer_list<Case>{
           {"null owner line, dpm prints help",
            "Current Device Policy Manager state:\n  Device Owner: null\n  mHasFeature=true\n",
            dpmHelp, false, false},
           {"owner section with the admin below, other case",
            "Device Policy Manager:\r\n  Device Owner: \r\n"
            "    admin=ComponentInfo{COM.Scanlume.Agent/.AgentDeviceAdminReceiver}\r\n"
            "    name=\r\n    package=com.scanlume.agent\r\n",
            "", true, true},
           {"only a package line", "Device Owner:\n  package=com.scanlume.agent\n  User ID: 0\n",
            "", true, true},
           {"package line saying null", "Device Owner:\n  package=null\n", "", false, false},
           {"owner known only to dpm list owners", "Device Policy Manager:\n  mHasFeature=true\n",
            "User 0: admin=ComponentInfo{com.scanlume.agent/com.scanlume.agent."
            "AgentDeviceAdminReceiver},DeviceOwner,AffiliatedUser\n",
            true, true},
           {"another app owns the device", "  mDeviceOwner=ComponentInfo{com.other.mdm/.Admin}\n",
            "", true, false},
           {"a package that only begins like the Agent's",
            "Device Owner:\n  admin=ComponentInfo{com.scanlume.agent2/.AgentDeviceAdminReceiver}\n",
            "", true, false},
           {"a none line passed over for the next section",
            "Device Owner: none\nmDeviceOwner:\n  admin=ComponentInfo{com.other/.A}\n", "", true,
            false},
           {"a section beyond twelve lines names nothing",
            "Device Owner:\n" + std::string(11, '\n') + "admin=ComponentInfo{com.other/.A}\n", "",
            false, false},
       }) {
    const OwnerState state = ownerStateFrom(c.devicePolicy, c.dpm, kPackage);
    EXPECT_EQ(state.ownerExists, c.ownerExists) << c.name;
    EXPECT_EQ(state.agentIsOwner, c.agentIsOwner) << c.name;
  }
}

TEST(OwnerState, RawTextAddsDpmOnlyWhenItSaidSomething) {
  // The dpm text is only white space, so neither it nor its heading line is added.
  EXPECT_EQ(ownerStateFrom("  policy\n", " \n", kPackage).raw, "policy");
  EXPECT_EQ(ownerStateFrom("policy", " owners \n", kPackage).raw,
            "policy\n--- dpm list owners ---\nowners");
}

TEST(OwnerFromDpmList, IgnoresHelpAndLinesWithoutTheOwnerFlag) {
  EXPECT_EQ(ownerFromDpmList("User 0: admin=ComponentInfo{com.x/.A},ProfileOwner"), "");
  // The second line would give com.x/.A on its own; the capitalised "Usage: dpm" above it makes
  // the whole text count as help.
  EXPECT_EQ(ownerFromDpmList("Usage: dpm ...\nDeviceOwner com.x/.A"), "");
  EXPECT_EQ(ownerFromDpmList("Device Owner: com.x/.A"), "com.x/.A");
}

}  // namespace
}  // namespace scanlume::manager
